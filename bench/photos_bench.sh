#!/usr/bin/env bash
# Serving and uploading photos, side by side with the physical anchors:
#  - whole and ranged GETs of a 25 MB original, and GETs of 30 KB thumbnails
#    with an index of 10,000 photos, against nginx and h2o serving the same
#    files, in both core layouts (common.sh);
#  - one upload of just under 1 GiB (the server takes request bodies up to
#    1 GiB, the form's fields included) against writing the same bytes to
#    the same disk while computing their MD5 (tee | md5sum);
#  - 8 concurrent 100 MB uploads: aggregate MB/s and the server's peak memory.
# PHOTO_COUNT (10000), UPLOAD_MIB (1023) and UPLOADS_MB (100 each) shrink a
# run (CI's toy run).
source "$(dirname "$0")/common.sh"
DURATION=${DURATION:-10}
DISK=${BENCH_DISK:-$WORK}
PHOTO_COUNT=${PHOTO_COUNT:-10000}
UPLOAD_MIB=${UPLOAD_MIB:-1023}
UPLOADS_MB=${UPLOADS_MB:-100}

PHOTOS="$DISK/photos"
mkdir -p "$PHOTOS/O1_L1_1/qonjpg/小图"
echo "preparing $PHOTO_COUNT photos ..."
python3 - "$PHOTOS" "$PHOTO_COUNT" <<'PY'
import json, os, sys, uuid
root, count = sys.argv[1], int(sys.argv[2])
folder = os.path.join(root, "O1_L1_1")
thumbs = os.path.join(folder, "qonjpg", "小图")
original = os.path.join(folder, "big.jpg")
with open(original, "wb") as f:
    f.write(os.urandom(25 * 1000 * 1000))
entries, ids = [], []
blob = os.urandom(30 * 1024)
for i in range(count):
    pid = str(uuid.uuid4())
    ids.append(pid)
    thumb = os.path.join(thumbs, pid + ".jpg")
    with open(thumb, "wb") as f:
        f.write(blob)
    entries.append({"tenantId": "1", "orderId": "O1", "orderLineId": "L1", "shootRound": 1,
                    "photoId": pid, "fileName": pid + ".jpg",
                    "originalPath": original if i == 0 else "", "previewPath": "",
                    "thumbPath": thumb, "fileSize": 25000000 if i == 0 else 0, "md5": "",
                    "updatedAt": "2024-01-01 00:00:00", "variantSource": "client",
                    "variantStatus": "ready"})
with open(os.path.join(root, "index.json"), "w") as f:
    json.dump(entries, f, indent=2, ensure_ascii=False)
with open(os.path.join(root, "ids.txt"), "w") as f:
    f.write("\n".join(ids))
PY
FIRST_ID=$(head -n1 "$PHOTOS/ids.txt")

DIRS="[{\"id\":\"p\",\"dirType\":\"photo\",\"path\":\"$PHOTOS\",\"current\":true,\"createdAt\":\"t\"}]"
# nginx and h2o serve the same files under the same paths, through links.
python3 - "$PHOTOS" "$WORK/www" <<'PY'
import os, sys
photos, www = sys.argv[1], sys.argv[2]
ids = open(os.path.join(photos, "ids.txt")).read().split("\n")
for i, pid in enumerate(ids):
    d = os.path.join(www, "api", "photos", pid)
    os.makedirs(d)
    os.symlink(os.path.join(photos, "O1_L1_1", "qonjpg", "小图", pid + ".jpg"), os.path.join(d, "thumb"))
    if i == 0:
        os.symlink(os.path.join(photos, "O1_L1_1", "big.jpg"), os.path.join(d, "original"))
PY

cat > "$WORK/thumbs.lua" <<LUA
local ids = {}
for line in io.lines("$PHOTOS/ids.txt") do ids[#ids + 1] = line end
request = function()
  return wrk.format("GET", "/api/photos/" .. ids[math.random(#ids)] .. "/thumb")
end
LUA

REPEAT=${REPEAT:-1}
# run_three LABEL GOAL PATH wrk-args...: our server, nginx and h2o, one after another.
run_three() {
  local label=$1 goal=$2 path=$3; shift 3
  local s n o b=""
  s=$(wrk_rps "$@" "http://127.0.0.1:$PORT$path")
  [ -n "${BEFORE_BIN:-}" ] && b=$(wrk_rps "$@" "http://127.0.0.1:$BPORT$path")
  n=$(wrk_rps "$@" "http://127.0.0.1:$NGINX$path")
  o=$(wrk_rps "$@" "http://127.0.0.1:$H2O$path")
  echo "[$LAYOUT $pass] $label: server $s, nginx $n, h2o $o req/s; ratio to nginx $(ratio "$s" "$n")," \
    "to h2o $(ratio "$s" "$o") ($goal)"
  if [ -n "$b" ]; then
    echo "[$LAYOUT $pass]   before: $b req/s; ratio to nginx $(ratio "$b" "$n"), to h2o $(ratio "$b" "$o")"
  fi
}

for layout in $LAYOUTS; do
  use_layout "$layout"
  PORT=$(free_port)
  start_server "$PORT" "" "$DIRS" 8
  OURS_PID=$SERVER_PID
  mkdir -p "$SERVER_DATA/data"
  cp "$PHOTOS/index.json" "$SERVER_DATA/data/photos.json"
  if [ -n "${BEFORE_BIN:-}" ]; then
    BPORT=$(free_port)
    START_BIN=$BEFORE_BIN start_server "$BPORT" "" "$DIRS" 8
    BEFORE_PID=$SERVER_PID
    mkdir -p "$SERVER_DATA/data"
    cp "$PHOTOS/index.json" "$SERVER_DATA/data/photos.json"
    SERVER_PID=$OURS_PID
  fi
  NGINX=$(free_port); H2O=$(free_port)
  start_nginx "$WORK/www" "$NGINX"
  start_h2o "$WORK/www" "$H2O"
  echo "== layout $layout: servers on CPUs $SERVER_CPUS, load on CPUs $LOAD_CPUS, $SERVER_THREADS workers each"
  for pass in $(seq 1 "$REPEAT"); do
    run_three "25 MB original, whole file, 8 connections" "goal >= 1.1 of nginx" \
      "/api/photos/$FIRST_ID/original" -t4 -c8 -d"${DURATION}s"
    run_three "25 MB original, 1 MB ranges, 32 connections" "goal >= 1.1 of nginx" \
      "/api/photos/$FIRST_ID/original" -t4 -c32 -d"${DURATION}s" -H "Range: bytes=1000000-1999999"
    run_three "30 KB thumbnails of $PHOTO_COUNT photos, 64 connections" "goal >= 1.0 of nginx, 0.8 of h2o" \
      "" -t4 -c64 -d"${DURATION}s" -s "$WORK/thumbs.lua"
  done
  echo "[$layout] server peak memory: $(peak_rss_mb "$OURS_PID") MB"
  if [ -n "${BEFORE_BIN:-}" ]; then
    echo "[$layout] before: peak memory $(peak_rss_mb "$BEFORE_PID") MB"
    stop_pid "$BEFORE_PID"
  fi
  stop_pid "$NGINX_PID"; stop_pid "$H2O_PID"
  if [ "$layout" != "${LAYOUTS##* }" ] || [ "${SKIP_UPLOADS:-0}" = 1 ]; then
    stop_pid "$OURS_PID"
  fi
done

[ "${SKIP_UPLOADS:-0}" = 1 ] && exit 0

# Uploads.
make_form() {  # payload_file, photo_id, out_file
  local boundary="----ruk-bench-boundary"
  {
    for kv in "kind=original" "orderId=U1" "orderLineId=L1" "photoId=$2" "fileName=$2.bin" "directoryType=photo"; do
      printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' "$boundary" "${kv%%=*}" "${kv#*=}"
    done
    printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="x"\r\n\r\n' "$boundary"
    cat "$1"
    printf -- '\r\n--%s--\r\n' "$boundary"
  } > "$3"
}
head -c $((UPLOAD_MIB * 1024 * 1024)) /dev/urandom > "$DISK/payload-1g"
make_form "$DISK/payload-1g" big1g "$DISK/form-1g"
sync
start=$(date +%s.%N)
tee "$DISK/tee-target" < "$DISK/payload-1g" | md5sum > /dev/null
end=$(date +%s.%N)
anchor=$(python3 -c "print($end - $start)")
rm -f "$DISK/tee-target"
sync
start=$(date +%s.%N)
curl -sf -o /dev/null -H "Expect:" -H "Content-Type: multipart/form-data; boundary=----ruk-bench-boundary" \
  -X POST -T "$DISK/form-1g" "http://127.0.0.1:$PORT/api/photos/upload"
end=$(date +%s.%N)
upload=$(python3 -c "print($end - $start)")
echo "$UPLOAD_MIB MiB upload: server $(printf %.2f "$upload") s, tee|md5sum $(printf %.2f "$anchor") s, ratio $(ratio "$upload" "$anchor") (goal <= 1.3)"
rm -f "$DISK/form-1g" "$DISK/payload-1g"

head -c $((UPLOADS_MB * 1000 * 1000)) /dev/urandom > "$DISK/payload-100m"
for i in $(seq 1 8); do make_form "$DISK/payload-100m" "p100-$i" "$DISK/form-100m-$i"; done
sync
start=$(date +%s.%N)
UPLOADS=()
for i in $(seq 1 8); do
  curl -sf -o /dev/null -H "Expect:" -H "Content-Type: multipart/form-data; boundary=----ruk-bench-boundary" \
    -X POST -T "$DISK/form-100m-$i" "http://127.0.0.1:$PORT/api/photos/upload" &
  UPLOADS+=("$!")
done
for p in "${UPLOADS[@]}"; do wait "$p"; done
end=$(date +%s.%N)
echo "8 concurrent $UPLOADS_MB MB uploads: $(python3 -c "print(f'{8 * $UPLOADS_MB / ($end - $start):.0f}')") MB/s aggregate"
echo "server peak memory: $(peak_rss_mb "$SERVER_PID") MB"
