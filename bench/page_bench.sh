#!/usr/bin/env bash
# The settings window with task files of 50,000 file items and every poll of
# the page running: the longest gap of a 5 ms main-loop timer per tab (goal:
# never above 50 ms), and command round trips through the page's bridge.
#
#   SECONDS_PER_TAB  how long each tab is held (default 20)
#   CALLS            round trips per command (default 200)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps.sh"
# The driver uses the tests' WebDriver client: a build of its own, with
# tests, or BENCH_BUILD, a build folder with the tests and -DRUK_BUILD_BENCH=ON.
if [ -n "${BENCH_BUILD:-}" ]; then
  BUILD=$BENCH_BUILD
else
  BUILD="$ROOT/build-bench-page"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUK_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" -j4 --target ruk-photo-server page_bench >/dev/null
xvfb-run -a dbus-run-session -- "$BUILD/bench/page_bench" "${SECONDS_PER_TAB:-20}" "${CALLS:-200}"
