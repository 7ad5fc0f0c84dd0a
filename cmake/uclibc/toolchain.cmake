# The part the two uClibc-ng toolchain files share (powerpc-linux-uclibc.cmake,
# powerpc-linux-uclibc-static.cmake): Debian's PowerPC compiler
# (g++-powerpc-linux-gnu) against one of the sysroots that
# scripts/install-uclibc.sh builds, CAIRN_UCLIBC_SYSROOT being "static" or
# "shared".
#
# Debian's compiler is made for glibc: its own headers and start files
# would be glibc's. Here it sees none of them: -nostdinc leaves gcc's own
# headers (stddef.h, stdarg.h, stdint.h's wrapper) and the sysroot's, which
# hold uClibc-ng's and the kernel's; -nostdlib leaves only what the link
# rule names. Debian's C++ headers cannot be used at all: <cstdio> and
# <cstdlib> name functions that uClibc-ng does not have, and the programs
# include the C library's own headers for that reason.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

include(${CMAKE_CURRENT_LIST_DIR}/../toolchain_lacks.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../find_uclibc.cmake)
if(NOT CAIRN_UCLIBC_DIR)
  toolchain_lacks("No uClibc-ng ${CAIRN_UCLIBC_VERSION} sysroot for the options in cmake/uclibc/options.conf "
                  "in ${CAIRN_TOOLS_DIR}: run scripts/install-uclibc.sh")
  return()
endif()
set(CAIRN_UCLIBC_SYSROOT_DIR "${CAIRN_UCLIBC_DIR}/${CAIRN_UCLIBC_SYSROOT}")
# For the host build that makes this one beside it (cmake/toolchain_probe.cmake):
# this part, or sysroots built anew from a new source, build it afresh.
set(CAIRN_TOOLCHAIN_INPUTS ${CMAKE_CURRENT_LIST_FILE} ${CAIRN_UCLIBC_DIR}/built-from)
set(_sysroot "${CAIRN_UCLIBC_SYSROOT_DIR}")

set(CMAKE_C_COMPILER powerpc-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER powerpc-linux-gnu-g++)
execute_process(COMMAND powerpc-linux-gnu-gcc -print-file-name=include
                OUTPUT_VARIABLE _gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE)
execute_process(COMMAND powerpc-linux-gnu-gcc -print-libgcc-file-name
                OUTPUT_VARIABLE _libgcc OUTPUT_STRIP_TRAILING_WHITESPACE)
get_filename_component(_gcc_dir "${_libgcc}" DIRECTORY)
if(NOT IS_DIRECTORY "${_gcc_include}")
  toolchain_lacks("powerpc-linux-gnu-gcc (Debian: gcc-powerpc-linux-gnu) is needed for the uClibc-ng builds")
  return()
endif()

# Ordinary executables, as a board's uClibc-ng toolchain makes them: Debian's
# compiler makes position-independent ones by default, and the crt1.o they
# are linked with here is not position-independent.
set(_flags "-nostdinc -isystem ${_gcc_include} -isystem ${_sysroot}/usr/include -fno-pie ${CAIRN_UCLIBC_CPU_FLAGS}")
set(CMAKE_C_FLAGS_INIT "${_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_flags}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-no-pie")

# The link as Debian's driver would make it for a glibc program, with
# uClibc-ng's start files and library in glibc's place. libgcc is needed
# for whatever helpers the compiler calls (at -Os, the general registers'
# save and restore routines); it comes before the C library once more for
# what libgcc itself calls.
set(_lib "${_sysroot}/usr/lib")
if(CAIRN_UCLIBC_SYSROOT STREQUAL "static")
  set(_start "-static \"${_lib}/crt1.o\" \"${_lib}/crti.o\" \"${_gcc_dir}/crtbeginT.o\"")
  set(_end "\"${_lib}/libc.a\" \"${_libgcc}\" \"${_lib}/libc.a\" \"${_gcc_dir}/crtend.o\" \"${_lib}/crtn.o\"")
else()
  # libc.so is a linker script naming /lib/libc.so.1 (soname libc.so.0)
  # and the loader: --sysroot makes those paths the sysroot's.
  set(_start "--sysroot=\"${_sysroot}\" -Wl,--dynamic-linker=/lib/ld-uClibc.so.1 \"${_lib}/crt1.o\" \"${_lib}/crti.o\" \"${_gcc_dir}/crtbegin.o\"")
  set(_end "-L\"${_lib}\" -lc \"${_libgcc}\" -lc \"${_gcc_dir}/crtend.o\" \"${_lib}/crtn.o\"")
endif()
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "${CAIRN_UCLIBC_LINK_WRAPPER}<CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> -nostdlib ${_start} <OBJECTS> ${CAIRN_UCLIBC_STRIP} -o <TARGET> <LINK_LIBRARIES> ${_end}")
endforeach()

set(CMAKE_FIND_ROOT_PATH "${_sysroot}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
