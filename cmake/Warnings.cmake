# Project code builds warning-free. The presets make warnings errors; a plain
# user build does not, so that a newer or older compiler's false warning
# cannot stop it.
option(TALVEN_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

function(talven_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wconversion -Wno-sign-conversion)
  if(TALVEN_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
    # GCC 12 at -O3 reports std::string concatenations as overlapping
    # copies (its bug 105329): kept a warning there, never an error.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
      target_compile_options(${target} PRIVATE -Wno-error=restrict)
    endif()
  endif()
endfunction()
