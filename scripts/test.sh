#!/usr/bin/env bash
# Sets up the machine, builds the sanitizer test build and runs the whole suite, then lists
# the slowest tests (ctest's closing summary lines are repeated after the list).
# Every test carries its own time-out (TIMEOUT in its CMakeLists.txt), set to hold on a
# loaded 2-core machine; --timeout only covers a test that has none.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh --test
jobs=$(nproc)
# A build that this machine has made before, from any clone, is taken from ccache's cache:
# paths are hashed relative to the clone, so a fresh clone elsewhere finds the same objects.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
# -g1: the line tables and function names the sanitizers' reports show, at some 40% less
# compile time than full debug information.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" \
      -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" -DTW_SANITIZE=ON -DTW_TESTS=ON -DTW_WERROR=ON \
      -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build/test -j "$jobs"
cd build/test
mkdir -p Testing
rm -f Testing/junit.xml
status=0
ctest --output-on-failure -j "$jobs" --timeout 600 --output-junit "$PWD/Testing/junit.xml" "$@" |
  tee Testing/ctest.log || status=$?
if [[ -f Testing/junit.xml ]]; then
  python3 ../../scripts/slowest_tests.py Testing/junit.xml 15 || true
  grep -E '^[0-9]+% tests passed|^Total Test time' Testing/ctest.log || true
fi
exit "$status"
