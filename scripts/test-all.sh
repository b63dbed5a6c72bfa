#!/usr/bin/env bash
# Builds and runs every test suite: the Linux build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, a short run of every fuzz target, and the Windows cross
# build with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
# The files the tests write, lists of trusted keys among them, get the usual
# modes whatever umask the caller has.
umask 022

# Each stage's wall-clock time, printed as it ends and summed up at the end,
# so that a slow stage shows before the run nears CI's limit.
stage_times=()
stage() {
  local name=$1 started=$SECONDS
  shift
  echo "== $name"
  "$@"
  stage_times+=("$(printf '%5d s  %s' $((SECONDS - started)) "$name")")
  echo "== $name: $((SECONDS - started)) s"
}

stage "Installing packages" scripts/install-deps.sh build test windows fuzz
# Every build goes through ccache, keyed on paths relative to this clone, so
# that a later run in a new clone compiles only what changed. A first run
# compiles everything.
export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
stage "Linux build and tests" cmake --workflow --preset test
stage "AddressSanitizer + UndefinedBehaviorSanitizer" cmake --workflow --preset sanitize
stage "ThreadSanitizer (concurrency tests)" cmake --workflow --preset tsan
stage "Fuzz targets, a minute each" scripts/fuzz-run.sh 60
stage "Windows cross build, its tests under Wine" scripts/test-windows.sh

echo "== Stage times"
printf '%s\n' "${stage_times[@]}"
echo "== Total: ${SECONDS} s"
