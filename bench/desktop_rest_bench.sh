#!/usr/bin/env bash
# The desktop program at rest beside the headless one, both started as launch
# at login starts them: memory of every process each owns, CPU while the
# window is never shown and after it was shown once and closed, and the time
# from the tray's "打开服务端设置" to the page's first paint.
#
#   BARE_DISPLAY=1  lets the program be the display's first GTK program (GTK
#                   then probes GL and maps its driver), instead of the
#                   desktop session's programs having done that before
#   FIRST_PAINTS=n  only times the first paint, of n programs started in turn
#   CPU_SECONDS=n   measures CPU over n s instead of 60 s
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/install-deps.sh"
# The driver uses the tests' support code: the same build as page_bench.sh
# (or BENCH_BUILD).
if [ -n "${BENCH_BUILD:-}" ]; then
  BUILD=$BENCH_BUILD
else
  BUILD="$ROOT/build-bench-page"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUK_BUILD_BENCH=ON >/dev/null
fi
cmake --build "$BUILD" -j8 --target ruk-photo-server desktop_rest_bench >/dev/null
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
xvfb-run -a dbus-run-session -- "$BUILD/bench/desktop_rest_bench"
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
