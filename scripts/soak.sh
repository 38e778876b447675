#!/usr/bin/env bash
# The long form of the soak test (tests/app/soak_test.cpp): days of the
# studio's work against the services of an optimised build, with a clock
# that runs fast and leaps over the quiet hours. Prints the figures that
# bench/README.md records.
#
#   scripts/soak.sh [days] [photos-per-day]
#
# Days default to 7 and photos per day to 150 (three files each, from three
# clients side by side); RUK_SOAK_RATE sets how much faster the clock runs
# (default 30).
set -euo pipefail
cd "$(dirname "$0")/.."

days=${1:-7}
photos=${2:-150}
build=${RUK_SOAK_BUILD:-build}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j4 --target tests_app >/dev/null

report=$(mktemp)
trap 'rm -f "$report"' EXIT
RUK_SOAK_DAYS=$days RUK_SOAK_PHOTOS=$photos RUK_SOAK_REPORT=$report \
  "$build/tests/tests_app" --gtest_filter='Soak.*'
echo
echo "soak figures:"
cat "$report"
