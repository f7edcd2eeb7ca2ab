# cmake -DBUILD_DIR=... -DCONSUMER_SOURCE_DIR=... -DGENERATOR=... -DCXX_COMPILER=...
#       -DBUILD_TYPE=... -DCXX_FLAGS=... -DLINK_FLAGS=... -P install_consumer_test.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND mktemp -d OUTPUT_VARIABLE tmp OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(prefix ${tmp}/prefix)
set(consumer_build ${tmp}/consumer-build)

macro(fail)
  file(REMOVE_RECURSE ${tmp})
  message(FATAL_ERROR "install test: " ${ARGN})
endmacro()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    fail("${ARGN} failed (${rc}):\n${out}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The installed layout.
foreach(f
    bin/tallowbin
    share/man/man1/tallowbin.1.gz
    lib/systemd/system/tallowbin@.service
    share/doc/tallowbin/copyright
    include/args/argset.h
    include/args/command_line.h
    include/base/error.h
    share/doc/args/examples/args_example.cpp)
  if(NOT EXISTS ${prefix}/${f})
    fail("${f} is not installed")
  endif()
endforeach()
file(STRINGS ${prefix}/lib/systemd/system/tallowbin@.service exec REGEX "^ExecStart=")
if(NOT exec STREQUAL "ExecStart=${prefix}/bin/tallowbin -d %f")
  fail("the unit starts \"${exec}\", not the installed binary")
endif()
file(GLOB test_headers ${prefix}/include/*/*_test*.h)
if(test_headers)
  fail("test headers are installed: ${test_headers}")
endif()

# A fresh program finds the package in the prefix, and nowhere else.
run(${CMAKE_COMMAND} -S ${CONSUMER_SOURCE_DIR} -B ${consumer_build} -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
  -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
file(STRINGS ${consumer_build}/CMakeCache.txt args_dir REGEX "^args_DIR:")
string(FIND "${args_dir}" "=${prefix}/" at)
if(at EQUAL -1)
  fail("the consumer found args elsewhere: ${args_dir}")
endif()
run(${CMAKE_COMMAND} --build ${consumer_build})

# Every source layer of the installed library: default, YAML file (yaml-cpp at
# link time), environment, command line.
file(WRITE ${tmp}/settings.yaml "name: from-yaml\ncount: 4\n")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env CONSUMER_CONFIG=${tmp}/settings.yaml COUNT=7
    ${consumer_build}/consumer -verbose
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(want "count=7\nname=from-yaml\nverbose=true\nwait=1m30s\n")
if(NOT rc EQUAL 0 OR NOT out STREQUAL want)
  fail("the consumer exited with ${rc} and printed\n${out}${err}\ninstead of\n${want}")
endif()

file(REMOVE_RECURSE ${tmp})
