# cmake -DSOURCE=... -DCACHE=... -DKERNEL_SOURCE=... -DINIT=... -DOUT=... -DCORES=a,b
#       -DIMAGES=x,y -DPROGRAMS_x=... [-DSYSROOT_x=... -DLIBRARY_x=... -DLOADER_x=...] -P board_image.cmake
# Makes what the emulated boards boot, in OUT, under the names that
# cmake/legs.cmake gives them: a kernel for each of the CORES, separated by
# commas (built once from KERNEL_SOURCE by scripts/board-kernel.sh and kept
# in CACHE), and for each build of IMAGES an initramfs: the board's init and
# probes from INIT, the build's programs and error-text probe from
# PROGRAMS_<build> in /bin. With LOADER_<build>, a dynamic build: in /lib
# its loader and its C library LIBRARY_<build> from SYSROOT_<build>, as a
# board's root file system holds them, the files under their own names
# and the names the programs ask for linked to them.
include(${CMAKE_CURRENT_LIST_DIR}/legs.cmake)
# The kernel build runs its own parallel make, not a share of the caller's.
unset(ENV{MAKEFLAGS})
unset(ENV{MFLAGS})
unset(ENV{MAKELEVEL})
file(MAKE_DIRECTORY "${OUT}")
string(REPLACE "," ";" CORES "${CORES}")
foreach(core IN LISTS CORES)
  execute_process(COMMAND "${SOURCE}/scripts/board-kernel.sh" "${CACHE}" "${core}" "${KERNEL_SOURCE}"
    OUTPUT_VARIABLE built RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the board's kernel for ${core} could not be built")
  endif()
  string(STRIP "${built}" built)
  string(REGEX REPLACE ".*\n" "" vmlinux "${built}")
  board_kernel_name(${core} name)
  file(CREATE_LINK "${vmlinux}" "${OUT}/${name}" SYMBOLIC)
endforeach()

# pack(<name> <build of the programs under test> [more entries]): the
# board's own init and probes always come from INIT; they serve the tests,
# whichever C library the programs under test are built on.
function(pack name programs)
  execute_process(COMMAND "${SOURCE}/scripts/board-initramfs.sh" "${OUT}/${name}"
    "${INIT}/tests/board/board_init" "${programs}/reader/cairnvar" "${programs}/bridge/teleslot"
    "${programs}/tests/probe/error_text" "${INIT}/tests/board/board_probe" "${INIT}/tests/board/fpu_probe"
    ${ARGN}
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the board's ${name} could not be packed")
  endif()
endfunction()

# lib_entries(<sysroot> <path on the board> <result>): the file that the
# sysroot holds at that path, under its own name beside it, and the path
# linked to it when the two differ.
function(lib_entries sysroot path result)
  file(REAL_PATH "${sysroot}${path}" file)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "no ${path} in the sysroot ${sysroot}")
  endif()
  get_filename_component(dir "${path}" DIRECTORY)
  get_filename_component(name "${file}" NAME)
  string(REGEX REPLACE "^/" "" dir "${dir}")
  string(REGEX REPLACE "^/" "" path "${path}")
  set(entries "${dir}/${name}=${file}")
  if(NOT "${dir}/${name}" STREQUAL path)
    list(APPEND entries "${path}->${name}")
  endif()
  set(${result} ${entries} PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" IMAGES "${IMAGES}")
foreach(build IN LISTS IMAGES)
  set(extra "")
  if(LOADER_${build})
    lib_entries("${SYSROOT_${build}}" "${LOADER_${build}}" loader)
    lib_entries("${SYSROOT_${build}}" "/lib/${LIBRARY_${build}}" library)
    set(extra ${loader} ${library})
  endif()
  board_image_name(${build} name)
  pack(${name} "${PROGRAMS_${build}}" ${extra})
endforeach()
