# Installs the server as a system package holds it, all in the install
# component "server" (the one the deb is made of): the binary, its man page,
# the systemd unit template, its environment file and the copyright file.
include(GNUInstallDirs)

install(TARGETS tallowbin RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT server)

# The man page, gzip-compressed as Debian ships them; -n leaves out the name and
# time stamp so the bytes depend on the page alone.
find_program(TALLOWBIN_GZIP gzip REQUIRED)
set(TALLOWBIN_MAN_DIR ${PROJECT_BINARY_DIR}/packaging/man)
add_custom_command(
  OUTPUT ${TALLOWBIN_MAN_DIR}/tallowbin.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/tallowbin.1 ${TALLOWBIN_MAN_DIR}/tallowbin.1
  COMMAND ${TALLOWBIN_GZIP} -9 -n -f ${TALLOWBIN_MAN_DIR}/tallowbin.1
  DEPENDS ${PROJECT_SOURCE_DIR}/packaging/tallowbin.1
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_target(tallowbin_man_page ALL DEPENDS ${TALLOWBIN_MAN_DIR}/tallowbin.1.gz)
install(FILES ${TALLOWBIN_MAN_DIR}/tallowbin.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT server)

# The unit starts the binary by its installed path, which is known only at
# install time: cpack installs under /usr, `cmake --install --prefix` anywhere.
# Each destination gets a file of its own, so installs may run side by side.
install(CODE "
  set(TALLOWBIN_BINARY \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/tallowbin\")
  string(MD5 unit_dir \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(unit \"${PROJECT_BINARY_DIR}/packaging/unit-\${unit_dir}/tallowbin@.service\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/tallowbin@.service.in\" \"\${unit}\" @ONLY)
  file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\" TYPE FILE FILES \"\${unit}\")
" COMPONENT server)

# The environment file that the unit reads. Under the prefix /usr, as in the
# package, it belongs in /etc; under any other prefix, in PREFIX/etc.
install(CODE "
  set(etc \"\${CMAKE_INSTALL_PREFIX}/etc\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(etc /etc)
  endif()
  file(INSTALL DESTINATION \"\${etc}/default\" TYPE FILE
    FILES \"${PROJECT_SOURCE_DIR}/packaging/tallowbin.default\" RENAME tallowbin)
" COMPONENT server)

install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT server)
