# Sets CAIRN_UCLIBC_DIR to the folder of the two uClibc-ng sysroots that
# scripts/install-uclibc.sh builds (static/ and shared/), for the options in
# cmake/uclibc/options.conf and the script as they are now, or to "" when
# they have not been built: $CAIRN_TOOLS_DIR/uclibc-ng-VERSION-HASH, HASH
# being the first 12 digits of the SHA-256 of the options file followed by
# the script, as the script names it.
include(${CMAKE_CURRENT_LIST_DIR}/tools_dir.cmake)
set(CAIRN_UCLIBC_VERSION 1.0.57)
file(READ "${CMAKE_CURRENT_LIST_DIR}/uclibc/options.conf" _uclibc_options)
file(READ "${CMAKE_CURRENT_LIST_DIR}/../scripts/install-uclibc.sh" _uclibc_script)
string(SHA256 _uclibc_hash "${_uclibc_options}${_uclibc_script}")
string(SUBSTRING "${_uclibc_hash}" 0 12 _uclibc_hash)
set(CAIRN_UCLIBC_DIR "${CAIRN_TOOLS_DIR}/uclibc-ng-${CAIRN_UCLIBC_VERSION}-${_uclibc_hash}")
# built-from is written last, once both sysroots are complete.
if(NOT EXISTS "${CAIRN_UCLIBC_DIR}/built-from")
  set(CAIRN_UCLIBC_DIR "")
endif()
