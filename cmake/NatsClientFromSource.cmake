# The NATS C client for the Windows build, from the source release kept in
# third_party/nats.c: unpacked into the build directory (refused when its
# hash differs), built as a static library with this build's tool chain, and
# offered as the target nats_client. Debian ships no mingw-w64 build of it.
include(ExternalProject)

set(nats_client_version 3.4.1)
set(nats_client_archive
  ${PROJECT_SOURCE_DIR}/third_party/nats.c/nats.c-${nats_client_version}.tar.gz)
set(nats_client_sha256 3c2a6156adddf1ca229773c6dbc8a5a410c6cf9bab5ed9967f2a3a9c6a994934)
set(nats_client_prefix ${CMAKE_BINARY_DIR}/third_party/nats.c)
set(nats_client_install ${nats_client_prefix}/install)
set(nats_client_library ${nats_client_install}/lib/libnats_static.a)

set(nats_client_launcher)
if(CMAKE_C_COMPILER_LAUNCHER)
  set(nats_client_launcher -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER})
endif()

# No TLS (no OpenSSL for mingw-w64 here), no streaming, no examples or
# tests; NKeys are signed by the client's own Ed25519 code, without libsodium.
ExternalProject_Add(nats_client_build
  URL ${nats_client_archive}
  URL_HASH SHA256=${nats_client_sha256}
  DOWNLOAD_EXTRACT_TIMESTAMP TRUE
  PREFIX ${nats_client_prefix}
  INSTALL_DIR ${nats_client_install}
  CMAKE_ARGS
    -DCMAKE_TOOLCHAIN_FILE=${CMAKE_TOOLCHAIN_FILE}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX=<INSTALL_DIR>
    ${nats_client_launcher}
    -DNATS_BUILD_WITH_TLS=OFF
    -DNATS_BUILD_STREAMING=OFF
    -DNATS_BUILD_EXAMPLES=OFF
    -DNATS_BUILD_LIB_SHARED=OFF
    -DNATS_BUILD_LIB_STATIC=ON
    -DNATS_BUILD_USE_SODIUM=OFF
    -DBUILD_TESTING=OFF
  BUILD_BYPRODUCTS ${nats_client_library}
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

# The headers appear at build time; the directory must exist before.
file(MAKE_DIRECTORY ${nats_client_install}/include)
add_library(nats_client STATIC IMPORTED GLOBAL)
set_target_properties(nats_client PROPERTIES
  IMPORTED_LOCATION ${nats_client_library}
  INTERFACE_INCLUDE_DIRECTORIES ${nats_client_install}/include
  INTERFACE_LINK_LIBRARIES "ws2_32")
add_dependencies(nats_client nats_client_build)
