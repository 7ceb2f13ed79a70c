# Makes a file from the built norve command's own output, at build time:
#   -DNORVE=<the program> -DWHAT=bash|zsh|man-include -DOUTPUT=<file>
# bash and zsh: `norve completion SHELL`. man-include: a help2man include file whose
# SUBCOMMANDS section holds each subcommand's --help (without the environment and exit status,
# which the page shows once), so that the page says what the command itself says.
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

if(NOT WHAT STREQUAL "man-include")
  message(FATAL_ERROR "WHAT must be bash, zsh or man-include, not '${WHAT}'")
endif()

# The subcommands, as the top-level help lists them.
run_norve(top --help)
string(REGEX REPLACE ".*\nSubcommands:\n" "" listed "${top}")
string(REGEX REPLACE "\n\n.*" "" listed "${listed}")
string(REGEX MATCHALL "(^|\n)  [a-z]+" names "${listed}")

set(page "[SUBCOMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  run_norve(help ${name} --help)
  string(REGEX REPLACE "\nEnvironment:\n.*" "\n" help "${help}")
  # roff: a backslash is \e, and a line may not begin with a control character.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(STRIP "${help}" help)
  string(APPEND page ".SS \"norve ${name}\"\n.nf\n${help}\n.fi\n")
endforeach()
file(WRITE "${OUTPUT}" "${page}")
