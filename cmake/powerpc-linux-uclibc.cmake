# Dynamic board build on uClibc-ng, the C library of the boards these
# programs are made for: 32-bit big-endian PowerPC, hard float, compiled by
# Debian's g++-powerpc-linux-gnu against the shared sysroot that
# scripts/install-uclibc.sh builds. The programs need libc.so.0 alone and
# are loaded by /lib/ld-uClibc.so.1, as on a board whose root file system
# holds uClibc-ng; the ABI is that of a board toolchain whose core has an FPU.
#
#   cmake --preset ppc-uclibc   (or -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-uclibc.cmake)
#
# A board's own uClibc-ng toolchain needs none of this: the ppc preset with
# its compiler in CXX builds the same programs.
set(CAIRN_UCLIBC_SYSROOT shared)
set(CAIRN_UCLIBC_CPU_FLAGS "")
set(CAIRN_UCLIBC_LINK_WRAPPER "")
set(CAIRN_UCLIBC_STRIP "")
include(${CMAKE_CURRENT_LIST_DIR}/uclibc/toolchain.cmake)

# Under user-mode emulation the sysroot stands for the board's root: the
# emulator finds /lib/ld-uClibc.so.1 there, and the loader libc.so.0.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc-static -L "${CAIRN_UCLIBC_SYSROOT_DIR}")
