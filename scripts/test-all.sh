#!/usr/bin/env bash
# Builds and runs every test suite: the Linux build, the same suite under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, a short run of every fuzz target, and the Windows cross
# build with its tests under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh build test windows fuzz

echo "== Linux build and tests"
cmake --workflow --preset test
echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
cmake --workflow --preset sanitize
echo "== ThreadSanitizer (concurrency tests)"
cmake --workflow --preset tsan
echo "== Fuzz targets, a minute each"
scripts/fuzz-run.sh 60
echo "== Windows cross build, its tests under Wine"
scripts/test-windows.sh
