# Cross build for 64-bit Windows with mingw-w64. The -posix compilers provide
# std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# Test programs run under Wine, each in a temporary directory of its own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh)

# GCC 12 reports overlapping copies inside inlined std::string code (for
# example "text" + std::string&&) at -O3 that cannot happen; the native
# builds keep the warning.
set(CMAKE_CXX_FLAGS_INIT "-Wno-restrict")

# The C++, GCC and thread runtimes are linked in, so that a program needs
# nothing beside it but the messaging library.
set(talven_static_runtime "-static -static-libgcc -static-libstdc++")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${talven_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${talven_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${talven_static_runtime}")
