# Static board build: 32-bit big-endian PowerPC Linux on musl, compiled by
# Zig, which carries musl itself and needs no sysroot. The binaries depend on
# nothing on the board but the kernel.
#
#   cmake --preset ppc-static        (or -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-musl.cmake)
#
# The compiler is ZIG when set, else zig on PATH, else where
# scripts/install-zig.sh puts it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)
set(CAIRN_STATIC_MUSL ON)

include(${CMAKE_CURRENT_LIST_DIR}/find_zig.cmake)
if(NOT CAIRN_ZIG)
  message(FATAL_ERROR "No Zig compiler: set ZIG, put zig on PATH, or run scripts/install-zig.sh")
endif()

set(_target -target powerpc-linux-musl)
set(CMAKE_C_COMPILER "${CAIRN_ZIG}" cc ${_target})
set(CMAKE_CXX_COMPILER "${CAIRN_ZIG}" c++ ${_target})
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# Shipped builds carry no debugging information: the file copied to the
# board is then about as large as its text and data.
set(CMAKE_EXE_LINKER_FLAGS_MINSIZEREL_INIT -s)
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT -s)
# Archives with Zig's own archiver: the host's may not read PowerPC objects.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${CAIRN_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${CAIRN_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${CAIRN_ZIG}\" ranlib <TARGET>")
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static binaries run under user-mode emulation without a sysroot.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc-static)
