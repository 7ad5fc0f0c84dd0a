# cmake -DTOOLCHAIN=<toolchain file> -P toolchain_emulator.cmake
# Prints the toolchain file's CMAKE_CROSSCOMPILING_EMULATOR, its words
# separated by blanks: how the tests run what that toolchain builds.
include(${TOOLCHAIN})
string(REPLACE ";" " " emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${emulator}")
