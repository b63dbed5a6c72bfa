#!/usr/bin/env bash
# Installs the Debian packages of the named groups, so that each script
# installs only what it runs. Skips apt entirely when everything is there.
#
#   scripts/install-deps.sh GROUP...
#
#   build    compilers, CMake and the libraries the programs link
#   test     GoogleTest, the real peers the tests start, and ccache, which
#            lets test-all.sh reuse an earlier run's compiles
#   demo     what the main job's run needs beside the build
#   windows  the mingw-w64 cross build and Wine to run its tests
#   bench    Google Benchmark, hyperfine and supervisor
#   fuzz     clang and its fuzzer runtime
set -euo pipefail

group_packages() {
  case "$1" in
    build) echo cmake ninja-build g++ make pkg-config libnats-dev libssl-dev libtomlplusplus-dev libsystemd-dev libsodium-dev libcpp-httplib-dev nlohmann-json3-dev ;;
    test) echo googletest libgtest-dev libgmock-dev nats-server dbus python3 python3-dbusmock openssl procps iproute2 lintian adduser util-linux dpkg-dev file curl ccache chromium chromium-driver python3-selenium prometheus ;;
    demo) echo nats-server procps ;;
    # The package wine provides the wine and wineserver commands (and pulls
    # in wine64); libgcrypt does the signing in the Windows build.
    windows) echo g++-mingw-w64-x86-64 mingw-w64-tools binutils-mingw-w64-x86-64 wine libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev ;;
    bench) echo libbenchmark-dev hyperfine supervisor curl ;;
    fuzz) echo clang libclang-rt-14-dev ;;
    *) return 1 ;;
  esac
}

if [ $# -eq 0 ]; then
  echo "usage: $0 GROUP... (build test demo windows bench fuzz)" >&2
  exit 2
fi

packages=()
for group in "$@"; do
  if ! list=$(group_packages "$group"); then
    echo "$0: unknown package group '$group'" >&2
    exit 2
  fi
  read -r -a group_list <<<"$list"
  packages+=("${group_list[@]}")
done

missing=()
for package in "${packages[@]}"; do
  dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
echo "Installing: ${missing[*]}"
"${sudo_cmd[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
