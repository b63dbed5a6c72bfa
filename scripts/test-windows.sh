#!/usr/bin/env bash
# Builds the Windows programs and tests with mingw-w64 and runs the whole
# CTest suite under Wine: a private Wine prefix in the build directory, one
# persistent wineserver for the run so that each test process starts quickly,
# a temporary directory of its own for each test (cmake/wine-emulator.sh), and
# nothing left running afterwards, also when a step fails. Then svcdown.exe
# and svcup.exe, with the Windows networked WTLIPC32.DLL, stop and start a
# real base of a Linux svcagentd through a Linux nats-server (the tests
# labelled "wine" of the Linux build).
#
#   scripts/test-windows.sh [ctest arguments...]
#
# TALVEN_MINGW_BUILD_DIR chooses another build directory than build/mingw,
# TALVEN_LINUX_BUILD_DIR another than build/default for the Linux peers.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build test windows

build=$(realpath -m "${TALVEN_MINGW_BUILD_DIR:-build/mingw}")
linux=$(realpath -m "${TALVEN_LINUX_BUILD_DIR:-build/default}")
jobs=$(nproc)

echo "== Windows cross build ($build)"
cmake --preset mingw -B "$build" >/dev/null
cmake --build "$build" --parallel "$jobs"

echo "== Linux server side: svcagentd and the Wine tests ($linux)"
if [ ! -f "$linux/CMakeCache.txt" ]; then
  cmake --preset default -B "$linux" >/dev/null
fi
cmake --build "$linux" --parallel "$jobs" --target svcagentd agent_wine_tools_tests

export WINEPREFIX="$build/wineprefix"
export WINEARCH=win64
export WINEDEBUG=-all
# No Mono, Gecko or menu entries: the tests need none of them, and without a
# display their set-up only costs time.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
TALVEN_TEST_TEMP_ROOT=$(mktemp -d "${TMPDIR:-/tmp}/talven-wine-tests-XXXXXX")
export TALVEN_TEST_TEMP_ROOT

server_started=0
finish() {
  if [ "$server_started" -eq 1 ]; then
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
  fi
  rm -rf "$TALVEN_TEST_TEMP_ROOT"
}
trap finish EXIT

echo "== Starting Wine ($WINEPREFIX)"
mkdir -p "$WINEPREFIX"
# A server left over from an interrupted run of this prefix goes first.
wineserver -k >/dev/null 2>&1 || true
wineserver -w >/dev/null 2>&1 || true
# The server and the services it starts outlive the commands here: none of
# them may keep this script's or CTest's output open.
wineserver -p </dev/null >/dev/null 2>&1
server_started=1
wine wineboot --init </dev/null >/dev/null 2>&1
# Each test's TEMP and TMP is the directory the emulator made for it.
for variable in TEMP TMP; do
  wine reg add 'HKCU\Environment' /v "$variable" /t REG_EXPAND_SZ /d '%TALVEN_TEST_TEMP%' /f \
    </dev/null >/dev/null 2>&1
done

echo "== Windows tests under Wine"
# A test that fails under Wine gets one more run: Wine itself now and then
# fails a process start (seen about once in a few hundred), and a real fault
# fails both runs.
ctest --test-dir "$build" --output-on-failure --parallel "$jobs" --timeout 300 \
  --repeat until-pass:2 "$@"

echo "== Windows programs against a Linux nats-server and svcagentd"
TALVEN_WINDOWS_BIN="$build/bin" TALVEN_WINE=$(command -v wine) \
  ctest --test-dir "$linux" --label-regex '^wine$' --no-tests=error --output-on-failure --timeout 300 \
  --repeat until-pass:2
