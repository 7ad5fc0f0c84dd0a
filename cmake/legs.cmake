# The legs the tests run on, the builds of the programs they run, and the
# emulated boards they boot: one call a row, a few keywords each.
#
#   cairn_build(...)  a build of the programs: this host's, or a PowerPC one
#                     made beside it by its toolchain file (CMakeLists.txt)
#   cairn_board(...)  an emulated board: QEMU's ppce500 machine with one core
#                     and a kernel of its own
#   cairn_leg(...)    a leg: a build's programs, run natively, under user-mode
#                     emulation or on a board, and the cases run on them
#                     (tests/CMakeLists.txt); the leg's name prefixes its tests
#
# A new build, board or leg is one more call below. Configuring writes
# legs.txt into the build directory (legs_records() in cmake/leg_table.cmake,
# which holds the functions that read the rows): what was built or
# skipped and why, for scripts/test.sh and the bench.
cmake_minimum_required(VERSION 3.21)  # for its runs on its own (cmake -P)
include(${CMAKE_CURRENT_LIST_DIR}/leg_table.cmake)

# cairn_build(NAME <build> SCALE <n> LINKAGE static|dynamic WHAT <words> ...)
#   NAME       its folder in the build directory and its switch <NAME>_LEG
#              (upper case): AUTO builds it where its tools are there, ON
#              insists, OFF leaves it out; unset, ALL_LEGS says which. The
#              build "host" is this one, the programs for this machine.
#   TOOLCHAIN  a PowerPC build's toolchain file in cmake/. Probed on its own
#              (cmake/toolchain_probe.cmake), it names the compiler and the
#              emulator that runs its programs (CMAKE_CROSSCOMPILING_EMULATOR),
#              or what it lacks (toolchain_lacks()): the build is skipped for
#              that reason
#   PRESET     its configure and build presets in CMakePresets.json, which
#              `cmake -P cmake/legs.cmake presets` writes from these rows
#              (the test legs.presets_follow_the_table fails until it has)
#   CPU        the core the emulator is told to be (QEMU_CPU) on its legs that
#              name none; without it, the emulator's own
#   SCALE      its legs' time-outs are multiplied by it
#   LINKAGE    what its programs link against: static, nothing; dynamic, the
#              C library alone, and with LIBRARY <file> LOADER <path> that
#              very library loaded by that loader (on a board, both go into
#              its /lib from the build's sysroot)
#   GOAL       text + data of each program, in bytes, that the bench holds it to
#   PREPARE    a script that makes its tools from source before it can be
#              configured; scripts/test.sh runs it, with --if-source where
#              the build may be skipped (then it makes them only if the
#              source is at hand)
#   INSTRUCTION_MAP  lld or gnu-ld: its executables keep that linker's map
#              beside them (NAME.map); the instruction check runs on them,
#              naming functions from the map, with its own test for that linker
#   BOARD_INIT the boards' own init and probes are built with it (one build)
#   WHAT       what it is, in words

# cairn_board(CPU <core> FPU yes|no SCALE <n>)
#   CPU    QEMU's name of the core (qemu-system-ppc -M ppce500 -cpu); its
#          kernel is tinyconfig with tests/board/kernel.config and
#          tests/board/kernel-<core>.config over it, built once from
#          BOARD_KERNEL_SOURCE by scripts/board-kernel.sh
#   FPU    yes when a floating-point instruction runs there; no when the
#          core has no classic FPU and its kernel emulates none, so that
#          one stops the program with SIGILL (board_test.cpp checks which)
#   SCALE  its legs' time-outs are multiplied by it

# cairn_leg(NAME <leg> BUILD <build> [CPU <core>] CASES all|e2e|strong)
# cairn_leg(NAME <leg> BUILD <build> BOARD <core>)
#   NAME   the prefix of its tests' names
#   BUILD  the build whose programs it runs: host natively, a PowerPC build
#          under its toolchain file's emulator
#   CPU    the core the emulator is told to be, where not the build's own
#   BOARD  the build's programs on the board of that core instead, beside
#          the board's own init and probes: the end-to-end cases and the
#          board's own, the bridge's process and stress cases staying here
#   CASES  all     the end-to-end cases; the stress, process, hang-up,
#                  vanish and harness suites; the install and linkage
#                  checks; the instruction checks where the build has
#                  INSTRUCTION_MAP
#          e2e     the end-to-end cases
#          strong  those named in STRONG_CASES (tests/CMakeLists.txt)

# The builds. The static file must run on every 32-bit PowerPC core: the
# whole suite runs it on an e500v2, which has no classic FPU and stops any
# instruction that the generic PowerPC set lacks, and its legs below on the
# other cores. uClibc-ng (scripts/install-uclibc.sh) is the boards' own C
# library: a static soft-float build, and a dynamic one through its own
# loader.
cairn_build(NAME host SCALE 1 LINKAGE dynamic WHAT "this host")
cairn_build(NAME target TOOLCHAIN powerpc-linux-gnu.cmake PRESET ppc GOAL 8192
            SCALE 5 LINKAGE dynamic WHAT "dynamic PowerPC on glibc")
cairn_build(NAME static TOOLCHAIN powerpc-linux-musl.cmake PRESET ppc-static GOAL 45056
            CPU e500v2 SCALE 5 LINKAGE static INSTRUCTION_MAP lld BOARD_INIT
            WHAT "static PowerPC on musl (Zig), soft float")
cairn_build(NAME uclibc_static TOOLCHAIN powerpc-linux-uclibc-static.cmake PRESET ppc-uclibc-static GOAL 40960
            PREPARE scripts/install-uclibc.sh
            CPU e500v2 SCALE 5 LINKAGE static INSTRUCTION_MAP gnu-ld
            WHAT "static PowerPC on uClibc-ng, soft float")
cairn_build(NAME uclibc TOOLCHAIN powerpc-linux-uclibc.cmake PRESET ppc-uclibc GOAL 8192
            PREPARE scripts/install-uclibc.sh
            SCALE 5 LINKAGE dynamic LIBRARY libc.so.0 LOADER /lib/ld-uClibc.so.1
            WHAT "dynamic PowerPC on uClibc-ng, hard float")

# The boards: an e500mc, which has a classic FPU, and an e500v2 whose kernel
# emulates none, as on many MPC85xx boards.
cairn_board(CPU e500mc FPU yes SCALE 4)
cairn_board(CPU e500v2 FPU no SCALE 4)

# The legs: the whole suite on each build; every shared case again on the
# other cores without a classic FPU, and the strong cases on cores of every
# other family; on the boards, the static musl and uClibc-ng programs on the
# e500v2, and the dynamic uClibc-ng ones, whose hard-float library needs an
# FPU, on the e500mc.
cairn_leg(NAME native BUILD host CASES all)
cairn_leg(NAME target BUILD target CASES all)
cairn_leg(NAME static BUILD static CASES all)
cairn_leg(NAME static-e500v1 BUILD static CPU e500v1 CASES e2e)
cairn_leg(NAME static-mpc8xx BUILD static CPU mpc8xx CASES e2e)
cairn_leg(NAME static-405 BUILD static CPU 405 CASES e2e)
cairn_leg(NAME static-440epx BUILD static CPU 440epx CASES strong)
cairn_leg(NAME static-603e BUILD static CPU 603e CASES strong)
cairn_leg(NAME static-e300c3 BUILD static CPU e300c3 CASES strong)
cairn_leg(NAME static-g2 BUILD static CPU g2 CASES strong)
cairn_leg(NAME static-750 BUILD static CPU 750 CASES strong)
cairn_leg(NAME static-7400 BUILD static CPU 7400 CASES strong)
cairn_leg(NAME static-e500mc BUILD static CPU e500mc CASES strong)
cairn_leg(NAME board-e500mc BUILD static BOARD e500mc)
cairn_leg(NAME board-e500v2 BUILD static BOARD e500v2)
cairn_leg(NAME uclibc-static BUILD uclibc_static CASES all)
cairn_leg(NAME uclibc BUILD uclibc CASES all)
cairn_leg(NAME board-e500v2-uclibc-static BUILD uclibc_static BOARD e500v2)
cairn_leg(NAME board-e500mc-uclibc BUILD uclibc BOARD e500mc)

# The kernels' source (Debian's linux-source-6.1); the guest's TCP ports
# that the programs under test get in turn, each forwarded from a free port
# of 127.0.0.1: the first, and how many.
set(BOARD_KERNEL_SOURCE /usr/src/linux-source-6.1.tar.xz)
set(BOARD_FIRST_GUEST_PORT 5001)
set(BOARD_GUEST_PORT_COUNT 12)

# The build that makes the boards' own init and probes.
board_init_build(BOARD_INIT_BUILD)

# Run on its own:
#   cmake -P cmake/legs.cmake records         the rows, as legs_records() writes them
#                                             (without what a configure adds)
#   cmake -P cmake/legs.cmake presets         writes CMakePresets.json from the rows
#   cmake -P cmake/legs.cmake check-presets   fails unless CMakePresets.json says what they do
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(presets_file ${CMAKE_CURRENT_LIST_DIR}/../CMakePresets.json)
  if(CMAKE_ARGV3 STREQUAL "records")
    legs_records(text)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${text}")
  elseif(CMAKE_ARGV3 STREQUAL "presets")
    presets_json(json)
    file(WRITE ${presets_file} "${json}")
  elseif(CMAKE_ARGV3 STREQUAL "check-presets")
    presets_json(json)
    file(READ ${presets_file} written)
    string(JSON same ERROR_VARIABLE error EQUAL "${written}" "${json}")
    if(NOT same)
      message(FATAL_ERROR "CMakePresets.json does not follow the builds of cmake/legs.cmake: "
                          "run cmake -P cmake/legs.cmake presets")
    endif()
  else()
    message(FATAL_ERROR "usage: cmake -P cmake/legs.cmake records|presets|check-presets")
  endif()
endif()
