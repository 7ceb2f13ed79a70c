# Run by CPack after it has built the Debian packages (CPACK_POST_BUILD_SCRIPTS), for what its DEB
# generator cannot write:
#
#  - "Multi-Arch: same" in the control files of CPACK_NORVE_MULTI_ARCH_SAME (the library and its
#    development files, which install only into lib/<multiarch> or files alike on every
#    architecture), so that packages of several architectures can be installed side by side;
#  - no postinst and postrm in the packages of CPACK_NORVE_LDCONFIG_TRIGGERED: CPack writes them
#    only to call ldconfig, which those packages leave to their ldconfig trigger (Debian policy
#    8.1.1), and with nothing else to do a package has no such scripts.
#
# Each package is unpacked with dpkg-deb and built again, owned by root as CPack made it.
find_program(NORVE_DPKG_DEB dpkg-deb REQUIRED)

function(norve_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${out}")
  endif()
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  execute_process(COMMAND ${NORVE_DPKG_DEB} -f ${deb} Package OUTPUT_VARIABLE package
    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(multi_arch OFF)
  set(triggered OFF)
  if(package IN_LIST CPACK_NORVE_MULTI_ARCH_SAME)
    set(multi_arch ON)
  endif()
  if(package IN_LIST CPACK_NORVE_LDCONFIG_TRIGGERED)
    set(triggered ON)
  endif()
  if(NOT multi_arch AND NOT triggered)
    continue()
  endif()

  get_filename_component(tree "${deb}.tree" ABSOLUTE)
  file(REMOVE_RECURSE ${tree})
  norve_run(${NORVE_DPKG_DEB} --raw-extract ${deb} ${tree})
  if(multi_arch)
    file(READ ${tree}/DEBIAN/control control)
    if(NOT control MATCHES "(^|\n)Multi-Arch:")
      string(REGEX REPLACE "(^|\n)(Architecture: [^\n]*\n)" "\\1\\2Multi-Arch: same\n" control
        "${control}")
      file(WRITE ${tree}/DEBIAN/control "${control}")
    endif()
  endif()
  if(triggered)
    foreach(script postinst postrm)
      if(NOT EXISTS ${tree}/DEBIAN/${script})
        continue()
      endif()
      # Only CPack's own script goes: a shell header, set -e and one ldconfig call.
      file(READ ${tree}/DEBIAN/${script} text)
      string(REGEX REPLACE "#![^\n]*\n|set -e|if \\[ \"\\$1\" = \"[a-z]+\" \\]; then|ldconfig|fi|[ \t\n]"
        "" rest "${text}")
      if(NOT rest STREQUAL "")
        message(FATAL_ERROR "${package}: its ${script} does more than call ldconfig:\n${text}")
      endif()
      file(REMOVE ${tree}/DEBIAN/${script})
    endforeach()
  endif()
  norve_run(${NORVE_DPKG_DEB} --root-owner-group -Zxz --build ${tree} ${deb})
  file(REMOVE_RECURSE ${tree})
endforeach()
