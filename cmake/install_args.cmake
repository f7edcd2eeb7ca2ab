# Installs the settings library as a CMake package of its own, in the install
# component "args": headers, the static libraries args and base, the exported
# targets args::args and args::base, argsConfig.cmake with its version file,
# and the example program's source.
#
#   find_package(args REQUIRED)
#   target_link_libraries(app PRIVATE args::args)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The headers need C++20; say so to the programs that include them.
target_compile_features(args PUBLIC cxx_std_20)

file(GLOB ARGS_INSTALL_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/local/args/*.h)
list(FILTER ARGS_INSTALL_HEADERS EXCLUDE REGEX "_test(_util)?\\.h$")
file(GLOB BASE_INSTALL_HEADERS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/local/base/*.h)
list(FILTER BASE_INSTALL_HEADERS EXCLUDE REGEX "_test(_util)?\\.h$")
install(FILES ${ARGS_INSTALL_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/args COMPONENT args)
install(FILES ${BASE_INSTALL_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/base COMPONENT args)

set(ARGS_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/args)
install(TARGETS args base EXPORT argsTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT args)
install(EXPORT argsTargets NAMESPACE args:: DESTINATION ${ARGS_CMAKE_DIR} COMPONENT args)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/argsConfig.cmake.in
  ${PROJECT_BINARY_DIR}/argsConfig.cmake INSTALL_DESTINATION ${ARGS_CMAKE_DIR})
# 0.x: a minor release may break the interface.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/argsConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/argsConfig.cmake ${PROJECT_BINARY_DIR}/argsConfigVersion.cmake
  DESTINATION ${ARGS_CMAKE_DIR} COMPONENT args)

install(FILES ${PROJECT_SOURCE_DIR}/local/args/example/args_example.cpp
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/args/examples COMPONENT args)

if(TALLOWBIN_TESTS)
  add_subdirectory(tests/install)
endif()
