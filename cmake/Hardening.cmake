# Linux builds get the hardening Debian builds its packages with: immediate
# binding with read-only relocations, and checked string and memory calls in
# optimised builds. Sanitizer builds keep their own interceptors unchecked.
option(TALVEN_HARDENING "Build with relro/now linking and _FORTIFY_SOURCE" ON)

if(TALVEN_HARDENING AND NOT WIN32)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  if(NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize")
    add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
endif()
