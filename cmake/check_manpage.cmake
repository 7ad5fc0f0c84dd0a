# cmake -DPAGE=... -P check_manpage.cmake
# Fails when either formatter has anything to say about the manual page:
# groff with every warning on, and mandoc's linter down to its style level
# (trailing blanks, misplaced sections, unknown macros, broken scopes). The
# two read pages differently, and a page is read on boards and desktops by
# both. A missing linter fails the check rather than passing it unread.
find_program(MANDOC mandoc)
if(NOT MANDOC)
  message(FATAL_ERROR "mandoc is needed to lint ${PAGE} (Debian: mandoc; scripts/install-tools.sh)")
endif()
execute_process(COMMAND groff -ww -man -Tutf8 -z "${PAGE}"
  RESULT_VARIABLE failed ERROR_VARIABLE warnings)
if(failed OR NOT warnings STREQUAL "")
  message(FATAL_ERROR "groff -ww, ${PAGE}:\n${warnings}")
endif()
execute_process(COMMAND "${MANDOC}" -T lint -W style "${PAGE}"
  RESULT_VARIABLE failed OUTPUT_VARIABLE lint ERROR_VARIABLE lint_errors)
if(failed OR NOT lint STREQUAL "" OR NOT lint_errors STREQUAL "")
  message(FATAL_ERROR "mandoc -T lint -W style, ${PAGE}:\n${lint}${lint_errors}")
endif()
