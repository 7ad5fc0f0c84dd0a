# Every leg the tests run on, one row each: a new leg is a new row. The
# builds that the rows name are the rows of BUILDS below, made in
# CMakeLists.txt; the tests of each leg are registered in tests/CMakeLists.txt,
# and legs.txt and builds.txt in the build directory tell the scripts and
# the bench what was built (see CMakeLists.txt).
#
#   leg      the prefix of its tests' names
#   build    the build of the programs it runs: host (this build); a row of
#            BUILDS, run under its toolchain file's
#            CMAKE_CROSSCOMPILING_EMULATOR; or board:<build>, that build's
#            programs on the emulated board of the row's core (BOARDS), with
#            the board's own init and probes
#   core     "-": as the build's toolchain runs it; otherwise the core the
#            emulator is told to be (its -cpu), or the board's core
#   scale    time-outs are multiplied by it
#   cases    all     the end-to-end cases, the stress, process and hang-up
#                    suites, the install check and the linkage check
#            e2e     the end-to-end cases
#            strong  the end-to-end cases named in STRONG_CASES (tests/CMakeLists.txt)
#            board   the end-to-end cases and the board's own
#   linkage  with all: what the programs must link against, dynamic (the C
#            library alone), dynamic:<library>:<loader> (that very library,
#            loaded by that loader; on a board, both go into its /lib from
#            the build's sysroot) or static (nothing)
#
# The static file must run on every 32-bit PowerPC core: the whole suite
# runs on an e500v2 (its toolchain's core), which has no classic FPU and
# stops any instruction that the generic PowerPC set lacks; every shared
# case runs again on the other cores without a classic FPU, and the strong
# cases on cores of every other family. Two boards: an e500mc, which has a
# classic FPU, and an e500v2, with a kernel that emulates none.
#
# uClibc-ng, the boards' own C library (scripts/install-uclibc.sh): the whole
# suite on its static, soft-float build under an e500v2 and on its dynamic
# build through its own loader; on the boards, the static pair on the
# e500v2, which has no FPU, and the dynamic pair, with the loader and
# libc.so.0 in /lib, on the e500mc, whose FPU the hard-float library needs.
set(LEGS
  # leg           build   core     scale  cases   linkage
  "native         host    -        1      all     dynamic"
  "target         target  -        5      all     dynamic"
  "static         static  -        5      all     static"
  "static-e500v1  static  e500v1   5      e2e     -"
  "static-mpc8xx  static  mpc8xx   5      e2e     -"
  "static-405     static  405      5      e2e     -"
  "static-440epx  static  440epx   5      strong  -"
  "static-603e    static  603e     5      strong  -"
  "static-e300c3  static  e300c3   5      strong  -"
  "static-g2      static  g2       5      strong  -"
  "static-750     static  750      5      strong  -"
  "static-7400    static  7400     5      strong  -"
  "static-e500mc  static  e500mc   5      strong  -"
  "board-e500mc   board:static  e500mc   4      board   -"
  "board-e500v2   board:static  e500v2   4      board   -"
  "uclibc-static  uclibc_static  -  5  all  static"
  "uclibc         uclibc         -  5  all  dynamic:libc.so.0:/lib/ld-uClibc.so.1"
  "board-e500v2-uclibc-static  board:uclibc_static  e500v2  4  board  -"
  "board-e500mc-uclibc         board:uclibc         e500mc  4  board  -"
)

# The PowerPC builds of the programs, one row each, made beside this host's
# build: a new build is a new row and its toolchain file.
#
#   build      its name, which rows of LEGS give it; the folder it is built
#              in, inside this build directory; its switch <BUILD>_LEG
#              (upper case): AUTO builds it where its tools are there, ON
#              insists, OFF leaves it out; unset, LEGS says which
#   toolchain  its toolchain file in cmake/. Run on its own (cmake -P), it
#              sets CMAKE_CXX_COMPILER and CMAKE_CROSSCOMPILING_EMULATOR, or
#              stops with a message that says what is missing, and the build
#              is skipped for that reason. CAIRN_TOOLCHAIN_INPUTS: files
#              whose change makes the build afresh; CAIRN_TOOLCHAIN_ARGS:
#              cache entries for the build; CMAKE_FIND_ROOT_PATH: its sysroot
#   preset     its configure and build presets in CMakePresets.json, which
#              `cmake -P cmake/legs.cmake presets` writes from this table
#              (the test legs.presets_follow_the_table fails when it does not)
#   goal       text + data of each program, in bytes, that the bench holds
#              it to; - for none
#   prepare    a script that makes its tools from source before it can be
#              configured (scripts/test.sh runs it, with --if-source where
#              the build may be skipped: then it makes them only if the
#              source is at hand), or -
#   what       the rest of the row: what it is, in words
set(BUILDS
  # build        toolchain                          preset             goal   prepare                    what
  "target        powerpc-linux-gnu.cmake            ppc                8192   -                          dynamic PowerPC on glibc"
  "static        powerpc-linux-musl.cmake           ppc-static         45056  -                          static PowerPC on musl (Zig), soft float"
  "uclibc_static powerpc-linux-uclibc-static.cmake  ppc-uclibc-static  40960  scripts/install-uclibc.sh  static PowerPC on uClibc-ng, soft float"
  "uclibc        powerpc-linux-uclibc.cmake         ppc-uclibc         8192   scripts/install-uclibc.sh  dynamic PowerPC on uClibc-ng, hard float"
)

# The emulated boards, one row each: QEMU's ppce500 machine with one core
# and a kernel that scripts/board-kernel.sh builds from BOARD_KERNEL_SOURCE,
# tinyconfig with tests/board/kernel.config and tests/board/kernel-<core>.config
# over it. A new board is a new row and its kernel-<core>.config; its legs
# are rows of LEGS with the build board:<build> and that core.
#
#   core  QEMU's name of the core (its -cpu)
#   fpu   yes when a floating-point instruction runs there; no when the
#         core has no classic FPU and its kernel emulates none, so that one
#         stops the program with SIGILL
set(BOARDS
  # core   fpu
  "e500mc  yes"
  "e500v2  no"
)
# The kernels' source (Debian's linux-source-6.1), and the build whose
# static programs are the board's own init and probes in every image.
set(BOARD_KERNEL_SOURCE /usr/src/linux-source-6.1.tar.xz)
set(BOARD_INIT_BUILD static)
# The guest's TCP ports that the programs under test get in turn, each
# forwarded from a free port of 127.0.0.1: the first, and how many.
set(BOARD_FIRST_GUEST_PORT 5001)
set(BOARD_GUEST_PORT_COUNT 12)

# board_kernel_name(<core> <result>), board_image_name(<build> <result>):
# the files in the board's folder that a board of that core boots, and the
# initramfs with that build's programs.
function(board_kernel_name core result)
  set(${result} vmlinux-${core} PARENT_SCOPE)
endfunction()
function(board_image_name build result)
  set(${result} initramfs-${build}.cpio PARENT_SCOPE)
endfunction()

# build_fields(<row> <prefix>): a row of BUILDS as <prefix>_BUILD,
# _TOOLCHAIN, _PRESET, _GOAL, _PREPARE, _WHAT and _OPTION (its switch).
macro(build_fields row prefix)
  string(STRIP "${row}" _build_row)
  string(REGEX MATCH "^([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+([^ \t]+)[ \t]+(.+)$"
         _build_row "${_build_row}")
  if(NOT _build_row)
    message(FATAL_ERROR "cmake/legs.cmake: a row of BUILDS needs six columns: ${row}")
  endif()
  set(${prefix}_BUILD "${CMAKE_MATCH_1}")
  set(${prefix}_TOOLCHAIN "${CMAKE_MATCH_2}")
  set(${prefix}_PRESET "${CMAKE_MATCH_3}")
  set(${prefix}_GOAL "${CMAKE_MATCH_4}")
  set(${prefix}_PREPARE "${CMAKE_MATCH_5}")
  set(${prefix}_WHAT "${CMAKE_MATCH_6}")
  string(TOUPPER "${CMAKE_MATCH_1}_LEG" ${prefix}_OPTION)
endmacro()

# row_columns(<row> <prefix> <name>...): a row of blank-separated columns
# as <prefix>_<name>, one name a column in order.
macro(row_columns row prefix)
  string(STRIP "${row}" _row_columns)
  string(REGEX REPLACE "[ \t]+" ";" _row_columns "${_row_columns}")
  set(_row_column 0)
  foreach(_row_name IN ITEMS ${ARGN})
    list(GET _row_columns ${_row_column} ${prefix}_${_row_name})
    math(EXPR _row_column "${_row_column} + 1")
  endforeach()
endmacro()

# board_fields(<row> <prefix>): a row of BOARDS as <prefix>_CORE and _FPU.
macro(board_fields row prefix)
  row_columns("${row}" ${prefix} CORE FPU)
endmacro()

# board_fpu(<core> <result>): the fpu column of the core's board; a board
# leg on a core with no row is an error.
function(board_fpu core result)
  foreach(row IN LISTS BOARDS)
    board_fields("${row}" board)
    if(board_CORE STREQUAL core)
      set(${result} ${board_FPU} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "cmake/legs.cmake: a board leg runs on ${core}, which has no row in BOARDS")
endfunction()

# build_linkage(<build> <result>): the linkage column of the row of LEGS
# that runs the whole suite on <build>, or "-".
function(build_linkage build result)
  set(${result} - PARENT_SCOPE)
  foreach(row IN LISTS LEGS)
    leg_fields("${row}" row)
    if(row_BUILD STREQUAL build AND NOT row_LINKAGE STREQUAL "-")
      set(${result} "${row_LINKAGE}" PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# leg_fields(<row> <prefix>): the row's columns as <prefix>_LEG, _BUILD,
# _CORE, _SCALE, _CASES and _LINKAGE.
macro(leg_fields row prefix)
  row_columns("${row}" ${prefix} LEG BUILD CORE SCALE CASES LINKAGE)
endmacro()

# legs_core_list(<build> <result>): the cores of the rows that run <build>,
# or <build>:<programs>, each once.
function(legs_core_list build result)
  set(cores "")
  foreach(row IN LISTS LEGS)
    leg_fields("${row}" row)
    if(row_BUILD STREQUAL build OR row_BUILD MATCHES "^${build}:")
      list(APPEND cores ${row_CORE})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES cores)
  set(${result} ${cores} PARENT_SCOPE)
endfunction()

# leg_launcher(<build launcher> <core> <result>): the launcher, with the
# core it is told to be when the row names one.
function(leg_launcher launcher core result)
  if(NOT core STREQUAL "-")
    if(launcher MATCHES "(^| )-cpu [^ ]+")
      string(REGEX REPLACE "(^| )-cpu [^ ]+" "\\1-cpu ${core}" launcher "${launcher}")
    else()
      string(APPEND launcher " -cpu ${core}")
    endif()
  endif()
  set(${result} "${launcher}" PARENT_SCOPE)
endfunction()

# toolchain_probe(<toolchain file> <prefix>): what cmake/toolchain_probe.cmake
# prints of the file, as <prefix>_COMPILER, _EMULATOR, _SYSROOT, _INPUTS and
# _ARGS; or <prefix>_WHY, the file's own message, when it stopped.
function(toolchain_probe toolchain prefix)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DTOOLCHAIN=${toolchain} -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/toolchain_probe.cmake
    OUTPUT_VARIABLE output RESULT_VARIABLE failed ERROR_VARIABLE errors)
  set(why "")
  if(failed)
    # "CMake Error at <file>:<line> (message):", the message, indented,
    # and "Call Stack ...".
    string(REGEX REPLACE "^.*\\(message\\):[ \n]*" "" why "${errors}")
    string(REGEX REPLACE "\nCall Stack.*$" "" why "${why}")
    string(REGEX REPLACE "[ \n]+" " " why "${why}")
    string(STRIP "${why}" why)
    if(why STREQUAL "")
      set(why "${toolchain} failed")
    endif()
  endif()
  set(${prefix}_WHY "${why}" PARENT_SCOPE)
  foreach(field IN ITEMS compiler emulator sysroot inputs args)
    string(TOUPPER ${field} name)
    set(value "")
    if(output MATCHES "(^|\n)${field}=([^\n]*)")
      set(value "${CMAKE_MATCH_2}")
    endif()
    set(${prefix}_${name} "${value}" PARENT_SCOPE)
  endforeach()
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

# leg_where(<prefix>): for a row read by leg_fields(<row> <prefix>), where
# its programs are and how they run: <prefix>_DIR, the build's folder
# (<BUILD>_BINARY_DIR; the board's for board and board:<build>), or "" with
# <prefix>_WHY, why the leg is skipped; and <prefix>_LAUNCHER, the build's
# launcher with the row's core, or "" where the programs run as they are.
# board:<build> needs the board and <build>.
function(leg_where prefix)
  string(REPLACE ":" ";" parts "${${prefix}_BUILD}")
  set(dir "")
  set(why "")
  foreach(part IN LISTS parts)
    string(TOUPPER "${part}" name)
    if(NOT ${name}_BINARY_DIR)
      set(dir "")
      set(why "${${name}_SKIPPED}")
      break()
    endif()
    if(dir STREQUAL "")
      set(dir "${${name}_BINARY_DIR}")
    endif()
  endforeach()
  set(launcher "")
  string(TOUPPER "${${prefix}_BUILD}" name)
  if(${name}_LAUNCHER)
    leg_launcher("${${name}_LAUNCHER}" ${${prefix}_CORE} launcher)
  endif()
  set(${prefix}_DIR "${dir}" PARENT_SCOPE)
  set(${prefix}_WHY "${why}" PARENT_SCOPE)
  set(${prefix}_LAUNCHER "${launcher}" PARENT_SCOPE)
endfunction()

# presets_text(<result>): CMakePresets.json as the table makes it: the host's
# build, the sanitizer build (no PowerPC leg), and each row of BUILDS alone,
# programs only.
function(presets_text result)
  set(configure "")
  set(build "")
  foreach(row IN LISTS BUILDS)
    build_fields("${row}" b)
    string(APPEND configure [[
    {
      "name": "]] "${b_PRESET}" [[",
      "displayName": "Board build: ]] "${b_WHAT}" [[, size-optimised, programs only",
      "binaryDir": "${sourceDir}/build-]] "${b_PRESET}" [[",
      "toolchainFile": "${sourceDir}/cmake/]] "${b_TOOLCHAIN}" [[",
      "cacheVariables": {
        "CMAKE_BUILD_TYPE": "MinSizeRel"
      }
    },
]])
    string(APPEND build [[
    {
      "name": "]] "${b_PRESET}" [[",
      "configurePreset": "]] "${b_PRESET}" [["
    },
]])
  endforeach()
  string(REGEX REPLACE ",\n$" "\n" configure "${configure}")
  string(REGEX REPLACE ",\n$" "\n" build "${build}")
  string(CONCAT text [[
{
  "version": 3,
  "cmakeMinimumRequired": {
    "major": 3,
    "minor": 21,
    "patch": 0
  },
  "configurePresets": [
    {
      "name": "native",
      "displayName": "Host build with tests",
      "binaryDir": "${sourceDir}/build"
    },
    {
      "name": "sanitize",
      "displayName": "Host build with tests, by clang with AddressSanitizer and UndefinedBehaviorSanitizer; no PowerPC legs",
      "binaryDir": "${sourceDir}/build-sanitize",
      "cacheVariables": {
        "CMAKE_CXX_COMPILER": "clang++",
        "SANITIZE": "ON",
        "ALL_LEGS": "OFF"
      }
    },
]] "${configure}" [[
  ],
  "buildPresets": [
    {
      "name": "native",
      "configurePreset": "native"
    },
    {
      "name": "sanitize",
      "configurePreset": "sanitize"
    },
]] "${build}" [[
  ],
  "testPresets": [
    {
      "name": "sanitize",
      "configurePreset": "sanitize",
      "output": {
        "outputOnFailure": true
      },
      "environment": {
        "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1",
        "UBSAN_OPTIONS": "print_stacktrace=1"
      }
    }
  ]
}
]])
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

# Run on its own, for the scripts, which read the table before any build:
#   cmake -P cmake/legs.cmake builds          one build a line, tab-separated:
#                                             build, switch, toolchain, preset, prepare
#   cmake -P cmake/legs.cmake presets         writes CMakePresets.json from the table
#   cmake -P cmake/legs.cmake check-presets   fails unless CMakePresets.json is so written
if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  set(presets_file ${CMAKE_CURRENT_LIST_DIR}/../CMakePresets.json)
  if(CMAKE_ARGV3 STREQUAL "builds")
    set(text "")
    foreach(row IN LISTS BUILDS)
      build_fields("${row}" b)
      string(APPEND text "${b_BUILD}\t${b_OPTION}\t${b_TOOLCHAIN}\t${b_PRESET}\t${b_PREPARE}\n")
    endforeach()
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${text}")
  elseif(CMAKE_ARGV3 STREQUAL "presets")
    presets_text(text)
    file(WRITE ${presets_file} "${text}")
  elseif(CMAKE_ARGV3 STREQUAL "check-presets")
    presets_text(text)
    file(READ ${presets_file} written)
    if(NOT written STREQUAL text)
      message(FATAL_ERROR "CMakePresets.json does not follow the table of builds in cmake/legs.cmake: "
                          "run cmake -P cmake/legs.cmake presets")
    endif()
  else()
    message(FATAL_ERROR "usage: cmake -P cmake/legs.cmake builds|presets|check-presets")
  endif()
endif()
