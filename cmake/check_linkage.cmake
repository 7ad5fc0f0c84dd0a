# cmake -DREADELF=... -DPROGRAM=... -DEXPECT=dynamic|static [-DNEEDED=...] [-DINTERPRETER=...]
#       -P check_linkage.cmake
# dynamic: fails unless the program's only shared dependency is the C library;
# with NEEDED, unless it is that very library (libc.so.0, say), and with
# INTERPRETER, unless the program asks for that loader.
# static: fails unless the program is a static executable, with no
# interpreter and no shared dependency at all.
execute_process(COMMAND "${READELF}" -d -l "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${READELF} could not read ${PROGRAM}")
endif()
string(REGEX MATCHALL "Shared library: \\[[^]]*\\]" needed "${dynamic}")
if(EXPECT STREQUAL "static")
  if(needed OR dynamic MATCHES "INTERP")
    message(FATAL_ERROR "${PROGRAM} is not a static executable:\n${needed}")
  endif()
  message(STATUS "${PROGRAM}: static, no shared library")
  return()
endif()
if(NOT needed)
  message(FATAL_ERROR "${PROGRAM} lists no shared library; a dynamic build needs the C library")
endif()
foreach(entry IN LISTS needed)
  string(REGEX REPLACE "Shared library: \\[(.*)\\]" "\\1" library "${entry}")
  if(NOT library MATCHES "^libc\\.so\\.[0-9]+$")
    message(FATAL_ERROR "${PROGRAM} needs ${library}; only the C library is allowed")
  endif()
  if(DEFINED NEEDED AND NOT library STREQUAL NEEDED)
    message(FATAL_ERROR "${PROGRAM} needs ${library}; its C library is ${NEEDED}")
  endif()
  message(STATUS "${PROGRAM}: needs ${library}")
endforeach()
if(DEFINED INTERPRETER)
  string(REGEX MATCH "Requesting program interpreter: ([^]]*)\\]" found "${dynamic}")
  if(NOT found OR NOT CMAKE_MATCH_1 STREQUAL INTERPRETER)
    message(FATAL_ERROR "${PROGRAM} is loaded by '${CMAKE_MATCH_1}'; its C library's loader is ${INTERPRETER}")
  endif()
  message(STATUS "${PROGRAM}: loaded by ${INTERPRETER}")
endif()
