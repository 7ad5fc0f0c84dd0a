# Every leg the tests run on, one row each: a new leg is a new row. The
# builds that the rows name are made in CMakeLists.txt; the tests of each
# leg are registered in tests/CMakeLists.txt, and legs.txt in the build
# directory tells the scripts and the bench what was built (see below).
#
#   leg      the prefix of its tests' names
#   build    the build of the programs it runs: host (this build); a PowerPC
#            build made by board_build() in CMakeLists.txt (target, static,
#            uclibc_static, uclibc), run under its toolchain file's
#            CMAKE_CROSSCOMPILING_EMULATOR; board, the static build on the
#            emulated board; or board:<build>, that build's programs on the
#            emulated board instead, with the same init and probes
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
#            loaded by that loader) or static (nothing)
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
  "board-e500mc   board   e500mc   4      board   -"
  "board-e500v2   board   e500v2   4      board   -"
  "uclibc-static  uclibc_static  -  5  all  static"
  "uclibc         uclibc         -  5  all  dynamic:libc.so.0:/lib/ld-uClibc.so.1"
  "board-e500v2-uclibc-static  board:uclibc_static  e500v2  4  board  -"
  "board-e500mc-uclibc         board:uclibc         e500mc  4  board  -"
)

# leg_fields(<row> <prefix>): the row's columns as <prefix>_LEG, _BUILD,
# _CORE, _SCALE, _CASES and _LINKAGE.
macro(leg_fields row prefix)
  string(STRIP "${row}" _leg_row)
  string(REGEX REPLACE "[ \t]+" ";" _leg_row "${_leg_row}")
  list(GET _leg_row 0 ${prefix}_LEG)
  list(GET _leg_row 1 ${prefix}_BUILD)
  list(GET _leg_row 2 ${prefix}_CORE)
  list(GET _leg_row 3 ${prefix}_SCALE)
  list(GET _leg_row 4 ${prefix}_CASES)
  list(GET _leg_row 5 ${prefix}_LINKAGE)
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

# toolchain_emulator(<toolchain file> <result>): the file's
# CMAKE_CROSSCOMPILING_EMULATOR as one line, read by running the file on its
# own, so that nothing it sets reaches this build.
function(toolchain_emulator toolchain result)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -DTOOLCHAIN=${toolchain} -P ${PROJECT_SOURCE_DIR}/cmake/toolchain_emulator.cmake
    OUTPUT_VARIABLE emulator RESULT_VARIABLE failed ERROR_VARIABLE errors)
  string(STRIP "${emulator}" emulator)
  if(failed OR emulator STREQUAL "")
    message(FATAL_ERROR "${toolchain} names no CMAKE_CROSSCOMPILING_EMULATOR: ${errors}")
  endif()
  set(${result} "${emulator}" PARENT_SCOPE)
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
