# Static board build on uClibc-ng, the C library of the boards these programs
# are made for: 32-bit big-endian PowerPC, soft float on the generic PowerPC
# instruction set, for every 32-bit PowerPC core (as the static musl build),
# compiled by Debian's g++-powerpc-linux-gnu against the static sysroot that
# scripts/install-uclibc.sh builds.
#
#   cmake --preset ppc-uclibc-static   (or -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-uclibc-static.cmake)
set(CAIRN_UCLIBC_SYSROOT static)
# Soft float throughout, as the library itself is built: e500v1/v2, 8xx and
# 405 cores have no classic FPU.
set(CAIRN_UCLIBC_CPU_FLAGS "-mcpu=powerpc -msoft-float")
# Stripped as linked, with the linker's map kept beside each executable as
# NAME.map for the instruction check, as the static musl build does.
set(CAIRN_UCLIBC_LINK_WRAPPER "\"${CMAKE_CURRENT_LIST_DIR}/link-with-map.sh\" <TARGET>.map ")
set(CAIRN_UCLIBC_STRIP -s)
include(${CMAKE_CURRENT_LIST_DIR}/uclibc/toolchain.cmake)

# Static binaries need no sysroot under the emulator, as on the board. The
# core comes from QEMU_CPU, as for the static musl build (cmake/legs.cmake).
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc-static)
