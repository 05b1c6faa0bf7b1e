#!/usr/bin/env bash
# Builds everything from nothing and runs every test: the format of every C++ file, clang-tidy
# over the whole tree (every finding fails), a normal build (warnings are errors) with its tests
# and the Debian package made and checked from it, then the same tests under AddressSanitizer and
# UndefinedBehaviorSanitizer, then under ThreadSanitizer, then a short run of each fuzz target.
# Under CI (CI=true) a test that lacks the test data or djpeg/cjpeg fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=$(nproc)

bash scripts/check-format.sh
bash scripts/clang-tidy.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPICVIEW_WERROR=ON
cmake --build build -j "$jobs"
(cd build && ctest --output-on-failure -j "$jobs")
bash scripts/check-package.sh build

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DPICVIEW_SANITIZE=ON -DPICVIEW_WERROR=ON
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j "$jobs")

# The same tests under ThreadSanitizer (about two minutes): the batch workers, the read-ahead, band
# writer and fault-in threads, the shared budget. Qt is not instrumented, so the viewer is left
# out, and so are the test of peak memory, which the checker's shadow memory would fail, and the
# single-threaded tests of rows past 2 GiB, whose shadow would take several times their gigabytes.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPICVIEW_TSAN=ON -DPICVIEW_WERROR=ON \
  -DPICVIEW_BUILD_VIEWER=OFF
cmake --build build-tsan -j "$jobs"
(cd build-tsan && TSAN_OPTIONS=allocator_may_return_null=1 ctest --output-on-failure -j "$jobs" \
  -E 'FilesThatCostMoreThanTheyHoldStopWithinTheBudgets|^WideRows')

if [ -x scripts/fuzz-smoke.sh ]; then
  # The fuzz build (clang) is configured here with warnings as errors; fuzz-smoke.sh builds it.
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -DPICVIEW_BUILD_FUZZ=ON -DPICVIEW_BUILD_TESTS=OFF \
    -DPICVIEW_BUILD_VIEWER=OFF -DPICVIEW_WERROR=ON >/dev/null
  bash scripts/fuzz-smoke.sh
fi
