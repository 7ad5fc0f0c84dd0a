# Sets CAIRN_TOOLS_DIR, the cache of the tools the project installs for
# itself: $CAIRN_TOOLS_DIR, else ${XDG_CACHE_HOME:-$HOME/.cache}/cairn-board-tools,
# as the install scripts compute it.
if(DEFINED ENV{CAIRN_TOOLS_DIR} AND NOT "$ENV{CAIRN_TOOLS_DIR}" STREQUAL "")
  set(CAIRN_TOOLS_DIR "$ENV{CAIRN_TOOLS_DIR}")
elseif(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(CAIRN_TOOLS_DIR "$ENV{XDG_CACHE_HOME}/cairn-board-tools")
else()
  set(CAIRN_TOOLS_DIR "$ENV{HOME}/.cache/cairn-board-tools")
endif()
