#!/usr/bin/env bash
# GET /api/health with an access token, against nginx and h2o serving a
# static file with the same body: HTTP/1.1 with 64 connections (wrk) and h2c
# with 16 connections of 10 streams (h2load). Every figure is taken in both
# core layouts (common.sh); within a layout the servers run one after another
# in one pass, REPEAT passes, so that the ratios compare like with like on a
# machine that others share. Prints ratios and peak memory.
source "$(dirname "$0")/common.sh"
DURATION=${DURATION:-10}
REPEAT=${REPEAT:-1}
AUTH="Authorization: Bearer bench-token"

# h1 PORT / h2 PORT: answers per second.
h1() { wrk_rps -t4 -c64 -d"${DURATION}s" -H "$AUTH" "http://127.0.0.1:$1/api/health"; }
h2() { h2load_rps -D "$DURATION" -c16 -m10 -t4 -H "$AUTH" "http://127.0.0.1:$1/api/health"; }

for layout in $LAYOUTS; do
  use_layout "$layout"
  PORT=$(free_port)
  start_server "$PORT" "bench-token" "[]"
  OURS_PID=$SERVER_PID
  if [ -n "${BEFORE_BIN:-}" ]; then
    BPORT=$(free_port)
    START_BIN=$BEFORE_BIN start_server "$BPORT" "bench-token" "[]"
    BEFORE_PID=$SERVER_PID
  fi
  mkdir -p "$WORK/www/api"
  curl -sf -H "$AUTH" "http://127.0.0.1:$PORT/api/health" > "$WORK/www/api/health"
  NGINX1=$(free_port); NGINX2=$(free_port); H2O=$(free_port)
  start_nginx "$WORK/www" "$NGINX1" "$NGINX2"
  start_h2o "$WORK/www" "$H2O"
  echo "== layout $layout: servers on CPUs $SERVER_CPUS, load on CPUs $LOAD_CPUS, $SERVER_THREADS workers each"
  for pass in $(seq 1 "$REPEAT"); do
    s1=$(h1 "$PORT"); [ -n "${BEFORE_BIN:-}" ] && b1=$(h1 "$BPORT"); n1=$(h1 "$NGINX1"); o1=$(h1 "$H2O")
    s2=$(h2 "$PORT"); [ -n "${BEFORE_BIN:-}" ] && b2=$(h2 "$BPORT"); n2=$(h2 "$NGINX2"); o2=$(h2 "$H2O")
    echo "[$layout $pass] health, HTTP/1.1, 64 connections: server $s1, nginx $n1, h2o $o1 req/s;" \
      "ratio to nginx $(ratio "$s1" "$n1"), to h2o $(ratio "$s1" "$o1") (goal >= 1.0 of h2o)"
    echo "[$layout $pass] health, h2c, 16 connections x 10 streams: server $s2, nginx $n2, h2o $o2 req/s;" \
      "ratio to nginx $(ratio "$s2" "$n2") (goal >= 1.5), to h2o $(ratio "$s2" "$o2") (goal >= 0.6)"
    if [ -n "${BEFORE_BIN:-}" ]; then
      echo "[$layout $pass] before: HTTP/1.1 $b1 req/s, ratio to nginx $(ratio "$b1" "$n1"), to h2o $(ratio "$b1" "$o1");" \
        "h2c $b2 req/s, ratio to nginx $(ratio "$b2" "$n2"), to h2o $(ratio "$b2" "$o2")"
    fi
  done
  echo "[$layout] server peak memory: $(peak_rss_mb "$OURS_PID") MB"
  [ -n "${BEFORE_BIN:-}" ] && echo "[$layout] before: peak memory $(peak_rss_mb "$BEFORE_PID") MB"
  stop_pid "$OURS_PID"; stop_pid "$NGINX_PID"; stop_pid "$H2O_PID"
  [ -n "${BEFORE_BIN:-}" ] && stop_pid "$BEFORE_PID"
  rm -rf "$WORK/www"
done
