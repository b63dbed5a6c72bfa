# toml++ as the target tomlplusplus::tomlplusplus. Linux uses Debian's
# package as it is; for Windows its headers serve in their header-only form
# (the package's compiled library is a Linux one), from a directory that
# holds them alone, so that no other Linux header reaches the cross build.
if(TARGET tomlplusplus::tomlplusplus)
  return()
endif()
if(NOT WIN32)
  find_package(tomlplusplus REQUIRED)
  return()
endif()

find_path(tomlplusplus_headers toml++/toml.h PATHS /usr/include
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
if(NOT tomlplusplus_headers)
  message(FATAL_ERROR "toml++ headers not found: install libtomlplusplus-dev")
endif()
set(tomlplusplus_include ${CMAKE_BINARY_DIR}/tomlplusplus/include)
file(MAKE_DIRECTORY ${tomlplusplus_include})
file(CREATE_LINK ${tomlplusplus_headers}/toml++ ${tomlplusplus_include}/toml++ SYMBOLIC)
add_library(tomlplusplus::tomlplusplus INTERFACE IMPORTED GLOBAL)
set_target_properties(tomlplusplus::tomlplusplus PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES ${tomlplusplus_include}
  INTERFACE_COMPILE_DEFINITIONS TOML_HEADER_ONLY=1)
