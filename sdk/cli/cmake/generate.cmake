# Makes a completion script from the built norve command's own output, at build time:
#   -DNORVE=<the program> -DWHAT=bash|zsh -DOUTPUT=<file>
cmake_minimum_required(VERSION 3.25)

function(run_norve out)
  execute_process(COMMAND "${NORVE}" ${ARGN} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "norve ${ARGN} failed: ${status}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

if(WHAT STREQUAL "bash" OR WHAT STREQUAL "zsh")
  run_norve(text completion ${WHAT})
  file(WRITE "${OUTPUT}" "${text}")
  return()
endif()

message(FATAL_ERROR "WHAT must be bash or zsh, not '${WHAT}'")
