# cmake -DTOOLCHAIN=<toolchain file> -P toolchain_probe.cmake
# Runs the toolchain file on its own, so that nothing it sets reaches the
# build that asks, and prints what that build needs to know of it, one
# name=value a line:
#   compiler  the first word of CMAKE_CXX_COMPILER (CXX when it sets none)
#   emulator  CMAKE_CROSSCOMPILING_EMULATOR, its words separated by blanks:
#             how the tests run what the toolchain builds
#   sysroot   CMAKE_FIND_ROOT_PATH, where the target's libraries are
#   inputs    CAIRN_TOOLCHAIN_INPUTS: files whose change makes the build afresh
#   args      CAIRN_TOOLCHAIN_ARGS: cache entries the build is given
# or, alone, where its tools are missing:
#   lacks     what the file lacks, and how to get it (cmake/toolchain_lacks.cmake)
set(CAIRN_TOOLCHAIN_PROBE ON)
include(${TOOLCHAIN})
if(CAIRN_TOOLCHAIN_LACKS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "lacks=${CAIRN_TOOLCHAIN_LACKS}")
  return()
endif()
set(compiler "${CMAKE_CXX_COMPILER}")
if(NOT compiler)
  set(compiler "$ENV{CXX}")
endif()
list(GET compiler 0 compiler)
string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
set(sysroot "")
if(CMAKE_FIND_ROOT_PATH)
  list(GET CMAKE_FIND_ROOT_PATH 0 sysroot)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E echo
  "compiler=${compiler}\nemulator=${emulator}\nsysroot=${sysroot}\ninputs=${CAIRN_TOOLCHAIN_INPUTS}\nargs=${CAIRN_TOOLCHAIN_ARGS}")
