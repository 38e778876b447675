#!/usr/bin/env bash
# GET /api/health with an access token, against nginx serving a static file
# with the same body: HTTP/1.1 with 64 connections (wrk) and h2c with 10
# streams per connection (h2load). Prints ratios to nginx and peak memory.
source "$(dirname "$0")/common.sh"
DURATION=${DURATION:-10}

PORT=$(free_port)
start_server "$PORT" "bench-token" "[]"
mkdir -p "$WORK/www/api"
curl -s -H "Authorization: Bearer bench-token" "http://127.0.0.1:$PORT/api/health" > "$WORK/www/api/health"
NGINX1=$(free_port); NGINX2=$(free_port)
start_nginx "$WORK/www" "$NGINX1" "$NGINX2"

AUTH="Authorization: Bearer bench-token"
s1=$(wrk_rps -t4 -c64 -d"${DURATION}s" -H "$AUTH" "http://127.0.0.1:$PORT/api/health")
n1=$(wrk_rps -t4 -c64 -d"${DURATION}s" -H "$AUTH" "http://127.0.0.1:$NGINX1/api/health")
s2=$(h2load_rps -D "$DURATION" -c16 -m10 -t4 -H "$AUTH" "http://127.0.0.1:$PORT/api/health")
n2=$(h2load_rps -D "$DURATION" -c16 -m10 -t4 -H "$AUTH" "http://127.0.0.1:$NGINX2/api/health")

echo "health, HTTP/1.1, 64 connections: server $s1 req/s, nginx $n1 req/s, ratio $(ratio "$s1" "$n1") (goal >= 0.9)"
echo "health, h2c, 16 connections x 10 streams: server $s2 req/s, nginx $n2 req/s, ratio $(ratio "$s2" "$n2") (goal >= 1.0)"
echo "server peak memory: $(peak_rss_mb "$SERVER_PID") MB"
