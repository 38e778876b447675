#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything and runs every
# test: once in an optimised build (build/, apart from scripts/run.sh's
# build-release/), once under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/); every benchmark once at a toy size; then every fuzz target
# for a short while.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench --fuzz
jobs=$(nproc)

# The set-up on a machine whose Node.js is older than the page needs.
scripts/old-node-check.sh

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRUK_BUILD_BENCH=ON
cmake --build build -j "$jobs"
# The tests labelled "desktop" run themselves under xvfb-run and
# dbus-run-session (tests/CMakeLists.txt): plain ctest runs them here.
(cd build && ctest --output-on-failure -j "$jobs")

# Every benchmark script once, at a toy size, on the build above: none of
# them can stop working unnoticed.
bench/toy_runs.sh build

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRUK_SANITIZE=ON
cmake --build build-asan -j "$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --output-on-failure -j "$jobs")

# Twenty seconds per target, half the cores side by side: enough to replay the
# seeds and catch what a change breaks at once; long runs are scripts/fuzz.sh's.
RUK_FUZZ_JOBS=$(( jobs / 2 > 0 ? jobs / 2 : 1 )) scripts/fuzz.sh 20
