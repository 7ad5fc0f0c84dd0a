# cmake -DSOURCE=... -DCACHE=... -DSTATIC=... -DOUT=... -DCORES=a,b -P board_image.cmake
# Makes what the emulated boards boot, in OUT: vmlinux-CORE for each of the
# CORES, separated by commas (built once by scripts/board-kernel.sh and kept in CACHE) and
# initramfs.cpio (the board's init, the static programs from STATIC and the
# probes the tests run there), one for every core.
# The kernel build runs its own parallel make, not a share of the caller's.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
unset(ENV{MAKELEVEL})
file(MAKE_DIRECTORY "${OUT}")
string(REPLACE "," ";" CORES "${CORES}")
foreach(core IN LISTS CORES)
  execute_process(COMMAND "${SOURCE}/scripts/board-kernel.sh" "${CACHE}" "${core}"
    OUTPUT_VARIABLE built RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the board's kernel for ${core} could not be built")
  endif()
  string(STRIP "${built}" built)
  string(REGEX REPLACE ".*\n" "" vmlinux "${built}")
  file(CREATE_LINK "${vmlinux}" "${OUT}/vmlinux-${core}" SYMBOLIC)
endforeach()

execute_process(COMMAND "${SOURCE}/scripts/board-initramfs.sh" "${OUT}/initramfs.cpio"
  "${STATIC}/tests/board/board_init" "${STATIC}/reader/cairnvar" "${STATIC}/bridge/teleslot"
  "${STATIC}/tests/probe/error_text" "${STATIC}/tests/board/board_probe" "${STATIC}/tests/board/fpu_probe"
  RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the board's initramfs could not be packed")
endif()
