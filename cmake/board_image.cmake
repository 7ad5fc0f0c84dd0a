# cmake -DSOURCE=... -DCACHE=... -DSTATIC=... -DOUT=... -P board_image.cmake
# Makes what the emulated board boots, in OUT: vmlinux (built once by
# scripts/board-kernel.sh and kept in CACHE) and initramfs.cpio (the board's
# init, the static programs from STATIC and the probes the tests run there).
# The kernel build runs its own parallel make, not a share of the caller's.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
unset(ENV{MAKELEVEL})
execute_process(COMMAND "${SOURCE}/scripts/board-kernel.sh" "${CACHE}"
  OUTPUT_VARIABLE built RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the board's kernel could not be built")
endif()
string(STRIP "${built}" built)
string(REGEX REPLACE ".*\n" "" vmlinux "${built}")
file(MAKE_DIRECTORY "${OUT}")
file(CREATE_LINK "${vmlinux}" "${OUT}/vmlinux" SYMBOLIC)

execute_process(COMMAND "${SOURCE}/scripts/board-initramfs.sh" "${OUT}/initramfs.cpio"
  "${STATIC}/tests/board/board_init" "${STATIC}/reader/cairnvar" "${STATIC}/bridge/teleslot"
  "${STATIC}/tests/probe/error_text" "${STATIC}/tests/board/board_probe"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the board's initramfs could not be packed")
endif()
