# Warnings for the project's own targets (never pushed onto consumers).
function(norve_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>
    $<$<CXX_COMPILER_ID:Clang>:-Wno-shadow-field-in-constructor>)
endfunction()
