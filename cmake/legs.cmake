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
# legs.txt into the build directory (legs_records below): what was built or
# skipped and why, for scripts/test.sh and the bench.
cmake_minimum_required(VERSION 3.21)  # for its runs on its own (cmake -P)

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
function(cairn_build)
  set(flags BOARD_INIT)
  set(values NAME TOOLCHAIN PRESET CPU SCALE LINKAGE LIBRARY LOADER GOAL PREPARE INSTRUCTION_MAP WHAT)
  cmake_parse_arguments(PARSE_ARGV 0 row "${flags}" "${values}" "")
  row_needs(NAME SCALE LINKAGE WHAT)
  row_choice(LINKAGE static dynamic)
  row_choice(INSTRUCTION_MAP lld gnu-ld)
  row_together(TOOLCHAIN PRESET)
  row_together(LIBRARY LOADER)
  if(DEFINED row_LIBRARY AND row_LINKAGE STREQUAL "static")
    row_fail("LIBRARY and LOADER are a dynamic build's")
  endif()
  row_keep(BUILD)
endfunction()

# cairn_board(CPU <core> FPU yes|no SCALE <n>)
#   CPU    QEMU's name of the core (qemu-system-ppc -M ppce500 -cpu); its
#          kernel is tinyconfig with tests/board/kernel.config and
#          tests/board/kernel-<core>.config over it, built once from
#          BOARD_KERNEL_SOURCE by scripts/board-kernel.sh
#   FPU    yes when a floating-point instruction runs there; no when the
#          core has no classic FPU and its kernel emulates none, so that
#          one stops the program with SIGILL (board_test.cpp checks which)
#   SCALE  its legs' time-outs are multiplied by it
function(cairn_board)
  set(flags "")
  set(values CPU FPU SCALE)
  cmake_parse_arguments(PARSE_ARGV 0 row "${flags}" "${values}" "")
  row_needs(CPU FPU SCALE)
  row_choice(FPU yes no)
  row_keep(BOARD)
endfunction()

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
function(cairn_leg)
  set(flags "")
  set(values NAME BUILD CPU BOARD CASES)
  cmake_parse_arguments(PARSE_ARGV 0 row "${flags}" "${values}" "")
  row_needs(NAME BUILD)
  if(NOT row_BUILD IN_LIST BUILDS)
    row_fail("no cairn_build() is named ${row_BUILD}")
  endif()
  if(DEFINED row_BOARD)
    if(NOT row_BOARD IN_LIST BOARDS)
      row_fail("no cairn_board() has the CPU ${row_BOARD}")
    endif()
    if(DEFINED row_CPU OR DEFINED row_CASES OR row_BUILD STREQUAL "host")
      row_fail("a leg on a board has the board's core and cases, and a PowerPC build")
    endif()
  else()
    row_needs(CASES)
    row_choice(CASES all e2e strong)
    if(DEFINED row_CPU AND row_BUILD STREQUAL "host")
      row_fail("the host's programs run here, on no other core")
    endif()
  endif()
  row_keep(LEG)
endfunction()

# What the three share, run in their scope: row_fail(<text>) stops, naming
# the row; row_needs(<keyword>...), row_choice(<keyword> <value>...) and
# row_together(<keyword> <keyword>) check it; row_keep(<TABLE>) keeps it as
# <TABLE>S, the rows' names in order, and <TABLE>_<name>_<KEYWORD> for each
# of its keywords.
macro(row_fail text)
  list(GET values 0 _row_key)
  message(FATAL_ERROR "cmake/legs.cmake: ${CMAKE_CURRENT_FUNCTION}(${_row_key} ${row_${_row_key}} ...): ${text}")
endmacro()
macro(row_needs)
  if(row_UNPARSED_ARGUMENTS OR row_KEYWORDS_MISSING_VALUES)
    row_fail("no sense in ${row_UNPARSED_ARGUMENTS}${row_KEYWORDS_MISSING_VALUES}")
  endif()
  foreach(_row_keyword IN ITEMS ${ARGV})
    if(NOT DEFINED row_${_row_keyword})
      row_fail("it needs ${_row_keyword}")
    endif()
  endforeach()
endmacro()
macro(row_choice keyword)
  set(_row_choices ${ARGN})
  if(DEFINED row_${keyword} AND NOT row_${keyword} IN_LIST _row_choices)
    list(JOIN _row_choices ", " _row_choices)
    row_fail("${keyword} is one of ${_row_choices}")
  endif()
endmacro()
macro(row_together one other)
  if(DEFINED row_${one} AND NOT DEFINED row_${other} OR DEFINED row_${other} AND NOT DEFINED row_${one})
    row_fail("${one} and ${other} go together")
  endif()
endmacro()
macro(row_keep table)
  list(GET values 0 _row_key)
  set(_row_name "${row_${_row_key}}")
  if(_row_name IN_LIST ${table}S)
    row_fail("${_row_name} has a row already")
  endif()
  set(${table}S ${${table}S} ${_row_name} PARENT_SCOPE)
  foreach(_row_keyword IN LISTS flags values)
    set(${table}_${_row_name}_${_row_keyword} "${row_${_row_keyword}}" PARENT_SCOPE)
  endforeach()
endmacro()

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

# BOARD_INIT_BUILD: the build with BOARD_INIT.
function(board_init_build)
  set(found "")
  foreach(build IN LISTS BUILDS)
    if(BUILD_${build}_BOARD_INIT)
      list(APPEND found ${build})
    endif()
  endforeach()
  list(LENGTH found count)
  if(NOT count EQUAL 1)
    message(FATAL_ERROR "cmake/legs.cmake: one cairn_build() has BOARD_INIT, not ${count}")
  endif()
  set(BOARD_INIT_BUILD ${found} PARENT_SCOPE)
endfunction()
board_init_build()

# board_kernel_name(<core> <result>), board_image_name(<build> <result>):
# the files in the board's folder that a board of that core boots, and the
# initramfs with that build's programs.
function(board_kernel_name core result)
  set(${result} vmlinux-${core} PARENT_SCOPE)
endfunction()
function(board_image_name build result)
  set(${result} initramfs-${build}.cpio PARENT_SCOPE)
endfunction()

# leg_cpu(<leg> <result>): the core its programs run on: the board's, the
# row's, the build's, or "" for the emulator's own (or this host).
function(leg_cpu leg result)
  set(build ${LEG_${leg}_BUILD})
  set(cpu "${LEG_${leg}_BOARD}")
  if(cpu STREQUAL "")
    set(cpu "${LEG_${leg}_CPU}")
  endif()
  if(cpu STREQUAL "")
    set(cpu "${BUILD_${build}_CPU}")
  endif()
  set(${result} "${cpu}" PARENT_SCOPE)
endfunction()

# leg_scale(<leg> <result>): its time scale, the board's or the build's.
function(leg_scale leg result)
  if(LEG_${leg}_BOARD)
    set(${result} ${BOARD_${LEG_${leg}_BOARD}_SCALE} PARENT_SCOPE)
  else()
    set(${result} ${BUILD_${LEG_${leg}_BUILD}_SCALE} PARENT_SCOPE)
  endif()
endfunction()

# leg_folder(<leg> <result>): the folder of its programs in the build
# directory: "." for this build's, board for a board's, else the build's.
function(leg_folder leg result)
  set(folder ${LEG_${leg}_BUILD})
  if(LEG_${leg}_BOARD)
    set(folder board)
  elseif(folder STREQUAL "host")
    set(folder .)
  endif()
  set(${result} ${folder} PARENT_SCOPE)
endfunction()

# leg_where(<leg>): where, as this build has it, the leg's programs are and
# how they run: LEG_DIR, the folder (<BUILD>_BINARY_DIR, or BOARD_DIR on a
# board), or "" with LEG_WHY, why the leg is skipped; LEG_LAUNCHER, its
# build's emulator, or "" where the programs run as they are.
function(leg_where leg)
  string(TOUPPER "${LEG_${leg}_BUILD}" build)
  set(dir "${${build}_BINARY_DIR}")
  set(why "${${build}_SKIPPED}")
  set(launcher "${${build}_LAUNCHER}")
  if(LEG_${leg}_BOARD)
    set(launcher "")
    if(NOT BOARD_DIR)
      set(dir "")
      set(why "${BOARD_SKIPPED}")
    elseif(dir)
      set(dir "${BOARD_DIR}")
    endif()
  endif()
  set(LEG_DIR "${dir}" PARENT_SCOPE)
  set(LEG_WHY "${why}" PARENT_SCOPE)
  set(LEG_LAUNCHER "${launcher}" PARENT_SCOPE)
endfunction()

# toolchain_probe(<toolchain file> <prefix>): what cmake/toolchain_probe.cmake
# says of the file, as <prefix>_COMPILER, _EMULATOR, _SYSROOT, _INPUTS and
# _ARGS; or <prefix>_WHY, what it lacks, when it cannot build.
function(toolchain_probe toolchain prefix)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DTOOLCHAIN=${toolchain} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/toolchain_probe.cmake
    OUTPUT_VARIABLE output RESULT_VARIABLE failed)
  foreach(field IN ITEMS compiler emulator sysroot inputs args lacks)
    string(TOUPPER ${field} name)
    set(${name} "")
    if(output MATCHES "(^|\n)${field}=([^\n]*)")
      set(${name} "${CMAKE_MATCH_2}")
    endif()
    set(${prefix}_${name} "${${name}}" PARENT_SCOPE)
  endforeach()
  set(why "${LACKS}")
  if(failed)
    # Its own error is above, in this configure's output.
    set(why "${toolchain} stopped when probed: cmake -DTOOLCHAIN=${toolchain} -P cmake/toolchain_probe.cmake says why")
  endif()
  set(${prefix}_WHY "${why}" PARENT_SCOPE)
endfunction()

# leg_switch(<switch> <result>): AUTO, ON or OFF, as <switch> (TARGET_LEG,
# BOARD_LEG, ...) says, or ALL_LEGS where it is unset; <result>_BY names the
# switch that decided, for the messages.
function(leg_switch option result)
  set(value "${${option}}")
  set(by ${option})
  if(value STREQUAL "")
    set(value "${ALL_LEGS}")
    set(by ALL_LEGS)
  endif()
  string(TOUPPER "${value}" value)
  if(NOT value MATCHES "^(AUTO|ON|OFF)$")
    message(FATAL_ERROR "${option} is '${value}': AUTO, ON or OFF")
  endif()
  set(${result} ${value} PARENT_SCOPE)
  set(${result}_BY ${by} PARENT_SCOPE)
endfunction()

# legs_records(<result>): the rows as the scripts and the bench read them,
# one record a line: its kind (build or leg), then NAME=VALUE fields, all
# separated by tabs; a field without a value is left out. In a configure,
# each record also says whether it is built or why it is skipped (state),
# and a leg under emulation its launcher.
function(legs_records result)
  set(text "")
  foreach(build IN LISTS BUILDS)
    string(TOUPPER "${build}" name)
    set(folder ${build})
    set(switch ${name}_LEG)
    set(state "")
    if(build STREQUAL "host")
      set(folder .)
      set(switch "")
    endif()
    if(CMAKE_SCRIPT_MODE_FILE)
    elseif(build STREQUAL "host" OR ${name}_BINARY_DIR)
      set(state built)
    else()
      set(state "skipped: ${${name}_SKIPPED}")
    endif()
    set(board_init "")
    if(BUILD_${build}_BOARD_INIT)
      set(board_init yes)
    endif()
    set(record build)
    foreach(field IN ITEMS name=${build} folder=${folder} switch=${switch}
                           toolchain=${BUILD_${build}_TOOLCHAIN} preset=${BUILD_${build}_PRESET}
                           cpu=${BUILD_${build}_CPU} scale=${BUILD_${build}_SCALE}
                           linkage=${BUILD_${build}_LINKAGE} library=${BUILD_${build}_LIBRARY}
                           loader=${BUILD_${build}_LOADER} goal=${BUILD_${build}_GOAL}
                           prepare=${BUILD_${build}_PREPARE} instruction_map=${BUILD_${build}_INSTRUCTION_MAP}
                           board_init=${board_init} "what=${BUILD_${build}_WHAT}" "state=${state}")
      if(NOT field MATCHES "=$")
        string(APPEND record "\t${field}")
      endif()
    endforeach()
    string(APPEND text "${record}\n")
  endforeach()
  foreach(leg IN LISTS LEGS)
    leg_folder(${leg} folder)
    leg_cpu(${leg} cpu)
    leg_scale(${leg} scale)
    set(board "${LEG_${leg}_BOARD}")
    set(kernel "")
    set(image "")
    set(fpu "")
    if(board)
      board_kernel_name(${board} kernel)
      board_image_name(${LEG_${leg}_BUILD} image)
      set(kernel board/${kernel})
      set(image board/${image})
      set(fpu ${BOARD_${board}_FPU})
    endif()
    set(state "")
    set(LEG_LAUNCHER "")
    if(NOT CMAKE_SCRIPT_MODE_FILE)
      leg_where(${leg})
      set(state built)
      if(NOT LEG_DIR)
        set(state "skipped: ${LEG_WHY}")
      endif()
    endif()
    set(record leg)
    foreach(field IN ITEMS name=${leg} build=${LEG_${leg}_BUILD} board=${board} folder=${folder}
                           cpu=${cpu} scale=${scale} cases=${LEG_${leg}_CASES}
                           kernel=${kernel} initramfs=${image} fpu=${fpu}
                           "state=${state}" "launcher=${LEG_LAUNCHER}")
      if(NOT field MATCHES "=$")
        string(APPEND record "\t${field}")
      endif()
    endforeach()
    string(APPEND text "${record}\n")
  endforeach()
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

# presets_json(<result>): CMakePresets.json as the rows make it: the host's
# build, the sanitizer build (no PowerPC leg), and each PowerPC build alone,
# programs only.
function(presets_json result)
  set(json [[{
    "version": 3,
    "cmakeMinimumRequired": {"major": 3, "minor": 21, "patch": 0},
    "configurePresets": [
      {"name": "native", "displayName": "Host build with tests", "binaryDir": "${sourceDir}/build"},
      {"name": "sanitize",
       "displayName": "Host build with tests, by clang with AddressSanitizer and UndefinedBehaviorSanitizer; no PowerPC legs",
       "binaryDir": "${sourceDir}/build-sanitize",
       "cacheVariables": {"CMAKE_CXX_COMPILER": "clang++", "SANITIZE": "ON", "ALL_LEGS": "OFF"}}
    ],
    "buildPresets": [
      {"name": "native", "configurePreset": "native"},
      {"name": "sanitize", "configurePreset": "sanitize"}
    ],
    "testPresets": [
      {"name": "sanitize", "configurePreset": "sanitize", "output": {"outputOnFailure": true},
       "environment": {"ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1", "UBSAN_OPTIONS": "print_stacktrace=1"}}
    ]
  }]])
  foreach(build IN LISTS BUILDS)
    set(preset "${BUILD_${build}_PRESET}")
    if(preset STREQUAL "")
      continue()
    endif()
    set(configure [[{"cacheVariables": {"CMAKE_BUILD_TYPE": "MinSizeRel"}}]])
    foreach(field IN ITEMS "name=${preset}" "displayName=Board build: ${BUILD_${build}_WHAT}, size-optimised, programs only"
                           "binaryDir=\${sourceDir}/build-${preset}"
                           "toolchainFile=\${sourceDir}/cmake/${BUILD_${build}_TOOLCHAIN}")
      string(REGEX MATCH "^([^=]*)=(.*)$" field "${field}")
      string(REPLACE "\\" "\\\\" value "${CMAKE_MATCH_2}")
      string(REPLACE "\"" "\\\"" value "${value}")
      string(JSON configure SET "${configure}" ${CMAKE_MATCH_1} "\"${value}\"")
    endforeach()
    string(JSON at LENGTH "${json}" configurePresets)
    string(JSON json SET "${json}" configurePresets ${at} "${configure}")
    string(JSON at LENGTH "${json}" buildPresets)
    string(JSON json SET "${json}" buildPresets ${at} "{\"name\": \"${preset}\", \"configurePreset\": \"${preset}\"}")
  endforeach()
  set(${result} "${json}\n" PARENT_SCOPE)
endfunction()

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
