# Native builds use the system's GoogleTest; a cross build compiles the
# Debian googletest sources with the cross compiler, linked statically. gtest
# keeps to its Win32 threading there rather than winpthreads.
if(CMAKE_CROSSCOMPILING)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Newer googletest sources define the GTest:: names themselves.
  foreach(library gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${library})
      add_library(GTest::${library} ALIAS ${library})
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

if(CMAKE_CROSSCOMPILING)
  # Test discovery runs each test program through the emulator, whose first
  # start (Wine setting up a fresh prefix) takes longer than the default five
  # seconds. The module's own function stays reachable as _gtest_discover_tests.
  function(gtest_discover_tests target)
    _gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 ${ARGN})
  endfunction()
endif()
