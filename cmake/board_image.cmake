# cmake -DSOURCE=... -DCACHE=... -DSTATIC=... -DOUT=... -DCORES=a,b
#       [-DUCLIBC_STATIC=...] [-DUCLIBC=... -DUCLIBC_SYSROOT=...] -P board_image.cmake
# Makes what the emulated boards boot, in OUT: vmlinux-CORE for each of the
# CORES, separated by commas (built once by scripts/board-kernel.sh and kept in CACHE) and
# initramfs.cpio (the board's init, the static programs from STATIC and the
# probes the tests run there), one for every core.
# With UCLIBC_STATIC, the build of the programs on static uClibc-ng, also
# initramfs-uclibc_static.cpio: the same init and probes, with that build's
# programs and error-text probe in /bin. With UCLIBC, the dynamic build,
# and UCLIBC_SYSROOT, its sysroot, also initramfs-uclibc.cpio: that build's
# programs and probe, and in /lib uClibc-ng's loader and libc.so.0 as a
# board's root file system holds them, the files under their versioned
# names and the names the programs ask for linked to them.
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

# pack(<name> <build of the programs under test> [more entries]): the
# board's own init and probes always come from STATIC; they serve the
# tests, whichever C library the programs under test are built on.
function(pack name programs)
  execute_process(COMMAND "${SOURCE}/scripts/board-initramfs.sh" "${OUT}/${name}"
    "${STATIC}/tests/board/board_init" "${programs}/reader/cairnvar" "${programs}/bridge/teleslot"
    "${programs}/tests/probe/error_text" "${STATIC}/tests/board/board_probe" "${STATIC}/tests/board/fpu_probe"
    ${ARGN}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the board's ${name} could not be packed")
  endif()
endfunction()

pack(initramfs.cpio "${STATIC}")
if(UCLIBC_STATIC)
  pack(initramfs-uclibc_static.cpio "${UCLIBC_STATIC}")
endif()
if(UCLIBC)
  set(lib "${UCLIBC_SYSROOT}/lib")
  file(GLOB loader RELATIVE "${lib}" "${lib}/ld-uClibc-*.so")
  file(GLOB libc RELATIVE "${lib}" "${lib}/libuClibc-*.so")
  if(NOT loader OR NOT libc)
    message(FATAL_ERROR "no uClibc-ng loader or library in ${lib}")
  endif()
  pack(initramfs-uclibc.cpio "${UCLIBC}"
    "lib/${loader}=${lib}/${loader}" "lib/ld-uClibc.so.1->${loader}"
    "lib/${libc}=${lib}/${libc}" "lib/libc.so.0->${libc}")
endif()
