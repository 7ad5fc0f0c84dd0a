# Static board build: 32-bit big-endian PowerPC Linux on musl, compiled by
# Zig, which carries musl itself and needs no sysroot. The binaries depend on
# nothing on the board but the kernel, and run on every 32-bit PowerPC core.
#
#   cmake --preset ppc-static        (or -DCMAKE_TOOLCHAIN_FILE=cmake/powerpc-linux-musl.cmake)
#
# The compiler is the pinned Zig where scripts/install-zig.sh puts it, or
# the one ZIG names for a build that means to use another (find_zig.cmake).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR powerpc)

include(${CMAKE_CURRENT_LIST_DIR}/toolchain_lacks.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/find_zig.cmake)
if(NOT CAIRN_ZIG)
  toolchain_lacks("No Zig compiler: run scripts/install-zig.sh for the pinned one (x86-64 machines), or set ZIG to another")
  return()
endif()
# For the host build that makes this one beside it (cmake/toolchain_probe.cmake):
# a new pin builds afresh, and the build uses the Zig the host build found.
set(CAIRN_TOOLCHAIN_INPUTS ${CMAKE_CURRENT_LIST_DIR}/zig/package.json)
set(CAIRN_TOOLCHAIN_ARGS -DCAIRN_ZIG_CHOSEN=${CAIRN_ZIG})

# Soft float on the generic PowerPC instruction set. e500v1/v2, 8xx and 405
# cores have no classic floating-point unit, and a hard-float build holds FPU
# instructions even where the programs use no floating point: clang saves the
# floating-point argument registers at the top of every variadic function,
# musl's open, fcntl and printf among them, and such a core stops the
# program there with SIGILL. musleabi is the soft-float musl. Memory
# barriers are the plain sync that every core has: clang's lwsync, which
# the C++ runtime's atomics would hold, is an illegal instruction on the
# e500v1 and e500v2.
set(_target -target powerpc-linux-musleabi -mcpu=generic+msync)
set(CMAKE_C_COMPILER "${CAIRN_ZIG}" cc ${_target})
set(CMAKE_CXX_COMPILER "${CAIRN_ZIG}" c++ ${_target})
# Zig hands clang a -mred-zone that this target does not use; clang's
# warning about it would fail every compile under -Werror.
set(CMAKE_C_FLAGS_INIT -Wno-unused-command-line-argument)
set(CMAKE_CXX_FLAGS_INIT -Wno-unused-command-line-argument)
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)

# Executables are stripped as they are linked: the file copied to the board
# is then about as large as its text and data. The linker's map of each is
# kept beside it as NAME.map, so that the instruction check can name the
# function that holds whatever it finds.
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "\"${CMAKE_CURRENT_LIST_DIR}/link-with-map.sh\" <TARGET>.map <CMAKE_${lang}_COMPILER> <FLAGS> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -s -o <TARGET> <LINK_LIBRARIES>")
  # Archives with Zig's own archiver: the host's may not read PowerPC objects.
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${CAIRN_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${CAIRN_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${CAIRN_ZIG}\" ranlib <TARGET>")
endforeach()

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static binaries run under user-mode emulation without a sysroot. The core
# comes from QEMU_CPU, which a -cpu here would override: the legs set it
# (cmake/legs.cmake), the e500v2 by default, the strictest core, which has
# no classic FPU and stops any instruction the generic PowerPC set lacks.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-ppc-static)
