#!/usr/bin/env bash
# Runs every benchmark script once at a toy size, so that none of them can
# stop working unnoticed (scripts/test.sh runs this). The figures mean
# nothing at this size: bench/README.md has those of full runs.
#
#   bench/toy_runs.sh [build folder]
#
# The build folder (default build/) must hold the tests and the benchmarks'
# drivers (-DRUK_BUILD_BENCH=ON); only what is missing there is built.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BENCH_BUILD=$(cd "${1:-$ROOT/build}" && pwd)
export BENCH_BUILD
export DURATION=1 REPEAT=1 LAYOUTS=split

failed=()
# toy NAME VAR=VALUE...: one script with its toy settings; bounded in time,
# so that a run that waits for something that never comes fails instead.
toy() {
  local name=$1; shift
  echo "== bench/$name $*"
  local start=$SECONDS
  if env "$@" timeout --kill-after=30 600 "$ROOT/bench/$name"; then
    echo "== bench/$name: ran to its end in $((SECONDS - start)) s"
  else
    echo "== bench/$name: FAILED ($?)"
    failed+=("$name")
  fi
}

toy backup_bench.sh BIG_MB=20 SMALL_FILES=200
toy http_bench.sh
toy photos_bench.sh PHOTO_COUNT=200 UPLOAD_MIB=16 UPLOADS_MB=4
toy variants_bench.sh COUNT=2
toy page_bench.sh SECONDS_PER_TAB=1 CALLS=5
toy desktop_rest_bench.sh CPU_SECONDS=2

if [ ${#failed[@]} -gt 0 ]; then
  echo "benchmarks that did not run to their end: ${failed[*]}" >&2
  exit 1
fi
echo "every benchmark ran to its end at a toy size"
