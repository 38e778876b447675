# Shared set-up of the benchmark scripts: a release build of the server, a
# temporary HOME with a seeded configuration, nginx and h2o beside it, and two
# core layouts: servers and load generators on separate halves of the cores
# ("split"), and everything sharing every core ("shared"), as on a studio's
# computer where the clients' tools run beside the server.

set -euo pipefail
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
ROOT=$(cd "$BENCH_DIR/.." && pwd)
"$ROOT/scripts/install-deps.sh" --bench
# The server and the benchmarks' drivers come from a release build of this
# tree in build-bench/, or from BENCH_BUILD, a build folder configured with
# -DRUK_BUILD_BENCH=ON (CI's toy runs take the tests' build). SERVER_BIN runs
# another build of the server instead; BEFORE_BIN adds an earlier build,
# measured in the same passes as this one, so that before and after compare on
# the same machine load.
if [ -n "${BENCH_BUILD:-}" ]; then
  BUILD=$(cd "$BENCH_BUILD" && pwd)
else
  BUILD="$ROOT/build-bench"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DRUK_BUILD_TESTS=OFF \
    -DRUK_BUILD_BENCH=ON >/dev/null
fi
if [ -z "${SERVER_BIN:-}" ]; then
  cmake --build "$BUILD" -j4 --target ruk-photo-server >/dev/null
  SERVER_BIN="$BUILD/ruk-photo-server"
fi

WORK=$(mktemp -d /tmp/ruk-bench-XXXXXX)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

CORES=$(nproc)
# LAYOUTS="split shared" (the default) measures everything twice.
LAYOUTS=${LAYOUTS:-split shared}
# use_layout split|shared: the CPU sets of the servers and of the load, and
# the worker count of nginx and h2o (our server runs one loop per core it may
# use, so it follows the CPU set by itself).
use_layout() {
  LAYOUT=$1
  if [ "$LAYOUT" = split ] && [ "$CORES" -ge 4 ]; then
    local half=$((CORES / 2))
    SERVER_CPUS="0-$((half - 1))"
    LOAD_CPUS="$half-$((CORES - 1))"
    SERVER_THREADS=$half
  else
    SERVER_CPUS="0-$((CORES - 1))"
    LOAD_CPUS="0-$((CORES - 1))"
    SERVER_THREADS=$CORES
  fi
}
use_layout split

# Stops one process this script started and waits for it.
stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

wait_port() {
  for _ in $(seq 1 500); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.02
  done
  echo "port $1 did not open" >&2
  return 1
}

# start_server PORT TOKEN PHOTO_DIRS_JSON [MAX_UPLOADS] [IMAGE_WORKERS] -> sets SERVER_PID
# (START_BIN=... runs that binary instead of SERVER_BIN)
start_server() {
  local port=$1 token=$2 dirs=$3 uploads=${4:-8} workers=${5:-2}
  local home="$WORK/home-$port"
  local data="$home/Library/Application Support/RUK/PhotoServer"
  mkdir -p "$data"
  cat > "$data/config.json" <<JSON
{"bindHost":"127.0.0.1","port":$port,"accessToken":"$token","photoDirectories":$dirs,"backupDirectories":[],
 "backup":{"enabled":false,"types":["photo"],"time":"12:00","shutdownAfterFinished":false},
 "limits":{"transferConcurrency":3,"imageWorkerConcurrency":$workers},
 "update":{"enabled":false,"updateUrl":"https://updates.ruk-photo.invalid/latest.json","checkIntervalHours":24},
 "concurrency":{"maxUploadConcurrency":$uploads},"updateDefaultOnMigrated":true}
JSON
  HOME="$home" taskset -c "$SERVER_CPUS" "${START_BIN:-$SERVER_BIN}" --background > "$WORK/server-$port.out" 2>&1 &
  SERVER_PID=$!
  PIDS+=("$SERVER_PID")
  SERVER_DATA="$data"
  wait_port "$port"
}

# start_nginx ROOT_DIR HTTP1_PORT [H2C_PORT] -> sets NGINX_PID
start_nginx() {
  local root=$1 p1=$2 p2=${3:-}
  local conf="$WORK/nginx-$p1.conf"
  local h2_listen=""
  [ -n "$p2" ] && h2_listen="listen 127.0.0.1:$p2 http2;"
  cat > "$conf" <<CONF
user root;
worker_processes $SERVER_THREADS;
daemon off;
pid $WORK/nginx-$p1.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile off;
  keepalive_requests 1000000;
  default_type application/json;
  types { image/jpeg jpg; application/json json; }
  server {
    listen 127.0.0.1:$p1;
    $h2_listen
    root $root;
    location / { }
  }
}
CONF
  taskset -c "$SERVER_CPUS" nginx -c "$conf" &
  NGINX_PID=$!
  PIDS+=("$NGINX_PID")
  wait_port "$p1"
}

# start_h2o ROOT_DIR PORT (HTTP/1.1 and h2c with prior knowledge on one port) -> sets H2O_PID
start_h2o() {
  local root=$1 port=$2
  local conf="$WORK/h2o-$port.conf"
  {
    # Debian's h2o refuses to run as root without being told to.
    [ "$(id -u)" -eq 0 ] && echo "user: root"
    cat <<CONF
num-threads: $SERVER_THREADS
pid-file: $WORK/h2o-$port.pid
error-log: $WORK/h2o-error.log
file.mime.setdefaulttype: application/json
file.mime.addtypes:
  image/jpeg: .jpg
listen:
  host: 127.0.0.1
  port: $port
hosts:
  default:
    paths:
      /:
        file.dir: $root
CONF
  } > "$conf"
  taskset -c "$SERVER_CPUS" h2o -c "$conf" > "$WORK/h2o-$port.out" 2>&1 &
  H2O_PID=$!
  PIDS+=("$H2O_PID")
  wait_port "$port"
}

peak_rss_mb() { awk '/VmHWM/ {printf "%.1f", $2/1024}' "/proc/$1/status"; }

ratio() { python3 -c "import sys; a=float(sys.argv[1]); b=float(sys.argv[2]); print(f'{a/b:.2f}' if b else 'n/a')" "$1" "$2"; }

wrk_rps() { taskset -c "$LOAD_CPUS" wrk "$@" | awk '/Requests\/sec/ {print $2}'; }
h2load_rps() { taskset -c "$LOAD_CPUS" h2load "$@" | awk '/^finished in/ {gsub(",","",$4); print $4}'; }
