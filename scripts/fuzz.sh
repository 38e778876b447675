#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang 16, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each for a while.
#
#   scripts/fuzz.sh [seconds-per-target] [target...]
#
# Seconds default to 60; no target names run them all. The seeds in
# fuzz/corpus/<target> are only read: what a run adds goes to
# $RUK_FUZZ_BUILD/corpus/<target>, so later runs go on from there. Fails when
# any target reports a crash, a leak, a hang or a sanitizer error, and names
# the input that caused it. RUK_FUZZ_JOBS targets run side by side (default 1).
set -euo pipefail
cd "$(dirname "$0")/.."

# Each fuzz/<target>.cpp is one target, so that a new one needs no edit here.
all_targets=()
for source in fuzz/*.cpp; do
  source=${source#fuzz/}
  all_targets+=("${source%.cpp}")
done
seconds=${1:-60}
[ $# -gt 0 ] && shift
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
build=${RUK_FUZZ_BUILD:-build-fuzz}
jobs=${RUK_FUZZ_JOBS:-1}

if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "seconds per target must be a positive number: $seconds" >&2
  exit 2
fi
for t in "${targets[@]}"; do
  if [ ! -f "fuzz/$t.cpp" ]; then
    echo "unknown fuzz target: $t (known: ${all_targets[*]})" >&2
    exit 2
  fi
done

scripts/install-deps.sh --fuzz
# Assertions stay on (no NDEBUG): they are cheap checks the fuzzer can trip.
cmake -S . -B "$build" -G Ninja -DRUK_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g"
cmake --build "$build" -j "${RUK_BUILD_JOBS:-4}" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:${UBSAN_OPTIONS:-}"

run_target() {
  local t=$1
  local corpus="$build/corpus/$t" artifacts="$build/artifacts/$t" log="$build/logs/$t.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
              -artifact_prefix="$artifacts/")
  [ -f "fuzz/$t.dict" ] && args+=(-dict="fuzz/$t.dict")
  local started=$SECONDS rc=0
  "$build/fuzz/$t" "${args[@]}" "$corpus" "fuzz/corpus/$t" >"$log" 2>&1 || rc=$?
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  local found
  found=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log")
  if [ "$rc" -ne 0 ] || [ -n "$found" ]; then
    echo "fuzz $t: FAILED after $((SECONDS - started)) s (exit $rc); log: $log"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|.*property failed|.*runtime error)' "$log" | head -n 5 || true
    [ -n "$found" ] && echo "  input: $found"
    return 1
  fi
  echo "fuzz $t: ok, ${runs:-?} runs in $((SECONDS - started)) s"
}

# Each target leaves its verdict in a file, so that targets run side by side
# are counted however the shell reaps them.
status_dir="$build/logs/status"
rm -rf "$status_dir"
mkdir -p "$status_dir"
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  { if run_target "$t"; then verdict=ok; else verdict=failed; fi; echo "$verdict" >"$status_dir/$t"; } &
  [ "$jobs" -le 1 ] && wait
done
wait

passed=$(cat "$status_dir"/* | grep -c '^ok$' || true)
failed=$((${#targets[@]} - passed))
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
