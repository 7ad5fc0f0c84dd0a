# toolchain_lacks(<what is missing, and how to get it>): how a toolchain file
# stops where its tools are missing; return() follows it. Configuring with
# the file, the text is the error. Probed by cmake/toolchain_probe.cmake
# (CAIRN_TOOLCHAIN_PROBE), the text is kept as CAIRN_TOOLCHAIN_LACKS, which
# the probe reports: the reason that the host build skips the build.
function(toolchain_lacks)
  string(CONCAT why ${ARGN})
  if(CAIRN_TOOLCHAIN_PROBE)
    set(CAIRN_TOOLCHAIN_LACKS "${why}" PARENT_SCOPE)
  else()
    message(FATAL_ERROR "${why}")
  endif()
endfunction()
