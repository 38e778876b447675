#!/usr/bin/env bash
# Server-made previews and thumbnails of 20 originals of 6000x4000: photos per
# second with one image worker per server core, against vipsthumbnail making
# the same two sizes of the same files with the same parallelism; and the
# server's peak memory per concurrent task.
source "$(dirname "$0")/common.sh"
COUNT=${COUNT:-20}
WORKERS=$SERVER_THREADS

ORIG="$WORK/originals"
mkdir -p "$ORIG"
echo "making $COUNT originals of 6000x4000 ..."
for i in $(seq 1 "$COUNT"); do
  # Smooth gradients with noise, so that the JPEGs are of a camera's size.
  vips gaussnoise "$WORK/noise.v" 6000 4000 --sigma 40 --mean 128
  vips bandjoin_const "$WORK/noise.v" "$WORK/rgb.v" "$((i * 9)) $((255 - i * 9))"
  vips cast "$WORK/rgb.v" "$ORIG/photo-$i.jpg[Q=92]" uchar
done
rm -f "$WORK"/*.v

# The anchor: vipsthumbnail, twice per photo, the same parallelism.
mkdir -p "$WORK/vt"
sync
start=$(date +%s.%N)
ls "$ORIG"/*.jpg | taskset -c "$SERVER_CPUS" xargs -P "$WORKERS" -I{} sh -c \
  'vipsthumbnail "$1" -s 1920 -o "'"$WORK"'/vt/%s-preview.jpg[Q=80]" && vipsthumbnail "$1" -s 512 -o "'"$WORK"'/vt/%s-thumb.jpg[Q=50]"' _ {}
end=$(date +%s.%N)
anchor_rate=$(python3 -c "print($COUNT / ($end - $start))")

PHOTOS="$WORK/photos"
mkdir -p "$PHOTOS"
PORT=$(free_port)
start_server "$PORT" "" "[{\"id\":\"p\",\"dirType\":\"photo\",\"path\":\"$PHOTOS\",\"current\":true,\"createdAt\":\"t\"}]" 64 "$WORKERS"

BOUNDARY="----ruk-variants"
for i in $(seq 1 "$COUNT"); do
  {
    for kv in "kind=original" "orderId=V" "orderLineId=L" "photoId=v$i" "fileName=photo-$i.jpg" \
              "directoryType=photo" "variantSource=server"; do
      printf -- '--%s\r\nContent-Disposition: form-data; name="%s"\r\n\r\n%s\r\n' "$BOUNDARY" "${kv%%=*}" "${kv#*=}"
    done
    printf -- '--%s\r\nContent-Disposition: form-data; name="file"; filename="x"\r\n\r\n' "$BOUNDARY"
    cat "$ORIG/photo-$i.jpg"
    printf -- '\r\n--%s--\r\n' "$BOUNDARY"
  } > "$WORK/form-$i"
done
sync
start=$(date +%s.%N)
for i in $(seq 1 "$COUNT"); do
  curl -sf -o /dev/null -H "Expect:" -H "Content-Type: multipart/form-data; boundary=$BOUNDARY" \
    -X POST -T "$WORK/form-$i" "http://127.0.0.1:$PORT/api/photos/upload"
done
while true; do
  # No variant ready yet is a count of 0, not a failed pipeline.
  ready=$(curl -sf "http://127.0.0.1:$PORT/api/photos/orders/V/lines/L/manifest" |
            { grep -o '"variantStatus":"ready"' || true; } | wc -l)
  [ "$ready" -ge "$COUNT" ] && break
  sleep 0.02
done
end=$(date +%s.%N)
server_rate=$(python3 -c "print($COUNT / ($end - $start))")

printf 'previews and thumbnails, %d workers: server %.2f photos/s, vipsthumbnail %.2f photos/s, ratio %s (goal >= 1.5)\n' \
  "$WORKERS" "$server_rate" "$anchor_rate" "$(ratio "$server_rate" "$anchor_rate")"
peak=$(peak_rss_mb "$SERVER_PID")
echo "server peak memory: $peak MB, $(python3 -c "print(f'{$peak / $WORKERS:.1f}')") MB per concurrent task (goal < 150)"
