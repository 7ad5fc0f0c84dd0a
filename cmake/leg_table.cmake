# The functions that read the rows of cmake/legs.cmake, which says what
# each keyword means, and what the build, the tests, the scripts and the
# bench learn from them.

# cairn_build(), cairn_board(), cairn_leg(): one row each, parsed by
# cmake_parse_arguments and checked.
function(cairn_build)
  set(flags BOARD_INIT)
  set(values NAME TOOLCHAIN PRESET CPU SCALE LINKAGE LIBRARY LOADER GOAL PREPARE INSTRUCTION_MAP WHAT)
  cmake_parse_arguments(PARSE_ARGV 0 row "${flags}" "${values}" "")
  row_needs(NAME SCALE LINKAGE WHAT)
  row_choice(LINKAGE static dynamic)
  row_choice(INSTRUCTION_MAP lld gnu-ld)
  row_together(TOOLCHAIN PRESET)
  if(NOT DEFINED row_TOOLCHAIN AND NOT row_NAME STREQUAL "host")
    row_fail("a build other than host, this one, has a TOOLCHAIN")
  endif()
  row_together(LIBRARY LOADER)
  if(DEFINED row_LIBRARY AND row_LINKAGE STREQUAL "static")
    row_fail("LIBRARY and LOADER are a dynamic build's")
  endif()
  row_keep(BUILD)
endfunction()

function(cairn_board)
  set(flags "")
  set(values CPU FPU SCALE)
  cmake_parse_arguments(PARSE_ARGV 0 row "${flags}" "${values}" "")
  row_needs(CPU FPU SCALE)
  row_choice(FPU yes no)
  row_keep(BOARD)
endfunction()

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
  if(row_UNPARSED_ARGUMENTS)
    list(JOIN row_UNPARSED_ARGUMENTS " " _row_text)
    row_fail("it takes no ${_row_text}")
  endif()
  if(row_KEYWORDS_MISSING_VALUES)
    list(JOIN row_KEYWORDS_MISSING_VALUES " and " _row_text)
    row_fail("${_row_text} without a value")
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

# board_init_build(<result>): the build with BOARD_INIT, which must be one.
function(board_init_build result)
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
  set(${result} ${found} PARENT_SCOPE)
endfunction()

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
    append_record(text build name=${build} folder=${folder} switch=${switch}
                  toolchain=${BUILD_${build}_TOOLCHAIN} preset=${BUILD_${build}_PRESET}
                  cpu=${BUILD_${build}_CPU} scale=${BUILD_${build}_SCALE}
                  linkage=${BUILD_${build}_LINKAGE} library=${BUILD_${build}_LIBRARY}
                  loader=${BUILD_${build}_LOADER} goal=${BUILD_${build}_GOAL}
                  prepare=${BUILD_${build}_PREPARE} instruction_map=${BUILD_${build}_INSTRUCTION_MAP}
                  board_init=${board_init} "what=${BUILD_${build}_WHAT}" "state=${state}")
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
    append_record(text leg name=${leg} build=${LEG_${leg}_BUILD} board=${board} folder=${folder}
                  cpu=${cpu} scale=${scale} cases=${LEG_${leg}_CASES}
                  kernel=${kernel} initramfs=${image} fpu=${fpu}
                  "state=${state}" "launcher=${LEG_LAUNCHER}")
  endforeach()
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

# append_record(<variable> <kind> <name>=<value>...): one record's line
# added to the variable, the fields without a value left out.
function(append_record variable kind)
  set(record ${kind})
  foreach(field IN LISTS ARGN)
    if(NOT field MATCHES "=$")
      string(APPEND record "\t${field}")
    endif()
  endforeach()
  set(${variable} "${${variable}}${record}\n" PARENT_SCOPE)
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

