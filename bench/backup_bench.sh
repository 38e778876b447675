#!/usr/bin/env bash
# Backups and migrations against `cp -r`, `sync` and `md5sum` of the source
# and of the copy: 2 GB in 500 files, the same 2 GB in 8 files (memory must
# not follow the file sizes), and 50,000 small files (the time per file must
# not grow with the file count); then twice as many small files in memory,
# backed up and moved (and moved on by a resumed migration), where memory
# must not follow the file count either, and the window's backup status
# poll over the task file that backup left.
# Each run prints its process's resident memory before it, its peak, and at
# rest a second after it, once the allocator has handed back what it freed.
#
#   BENCH_DISK   where the files go (default: the benchmark's temporary folder)
#   BIG_GB       size of the large runs in GB (default 2)
#   BIG_MB       the same in MB, for runs below a GB (CI's toy run)
#   SMALL_FILES  count of the small-file run (default 50000)
source "$(dirname "$0")/common.sh"

cmake --build "$BUILD" -j4 --target backup_bench >/dev/null
DRIVER="$BUILD/bench/backup_bench"

DISK=$(mktemp -d "${BENCH_DISK:-$WORK}/ruk-backup-bench-XXXXXX")
trap 'rm -rf "$DISK"; cleanup' EXIT
BIG_GB=${BIG_GB:-2}
SMALL_FILES=${SMALL_FILES:-50000}

now() { date +%s.%N; }
elapsed() { python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.3f}')" "$1" "$2"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<<"$2"; }
memory() { echo "memory before $(field before_rss_mb "$1") MB, peak $(field peak_rss_mb "$1") MB, at rest $(field rest_rss_mb "$1") MB"; }
mb_per_s() { python3 -c "import sys; s=float(sys.argv[2]); print(f'{float(sys.argv[1]) / s:.0f}' if s else 'n/a')" "$1" "$2"; }

# make_tree DIR COUNT BYTES: COUNT files of BYTES random bytes in ten folders.
make_tree() {
  python3 - "$@" <<'PY'
import os, sys
root, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(count):
    folder = os.path.join(root, f"O{i % 10}_L_1")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"{i}.jpg"), "wb") as f:
        left = size
        while left:
            chunk = min(left, 1 << 20)
            f.write(os.urandom(chunk))
            left -= chunk
PY
  sync
}

# The anchor: copy the tree, get it onto the disk, digest the source and the copy.
anchor_seconds() {
  local src=$1 dst=$2
  sync
  local t0; t0=$(now)
  cp -r "$src" "$dst"
  sync
  find "$src" -type f -print0 | xargs -0 md5sum >/dev/null
  find "$dst" -type f -print0 | xargs -0 md5sum >/dev/null
  elapsed "$t0" "$(now)"
  rm -rf "$dst"
  sync
}

big_mb=${BIG_MB:-$((BIG_GB * 1024))}
big="$BIG_GB GB"
[ -n "${BIG_MB:-}" ] && big="$BIG_MB MB"
echo "== $big in 500 files"
make_tree "$DISK/src" 500 $((big_mb * 1024 * 1024 / 500))
anchor=$(anchor_seconds "$DISK/src" "$DISK/anchor-copy")
backup=$("$DRIVER" backup "$DISK/src" "$DISK/backup" "$DISK/data-backup")
sync
migration=$("$DRIVER" migration "$DISK/backup" "$DISK/moved" "$DISK/data-migration")
b_s=$(field seconds "$backup"); m_s=$(field seconds "$migration")
echo "cp -r + sync + md5sum x2: ${anchor} s, $(mb_per_s $big_mb "$anchor") MB/s"
echo "backup:    ${b_s} s, $(mb_per_s $big_mb "$b_s") MB/s, ratio $(ratio "$anchor" "$b_s"), $(memory "$backup")"
echo "migration: ${m_s} s, $(mb_per_s $big_mb "$m_s") MB/s, ratio $(ratio "$anchor" "$m_s"), $(memory "$migration")"
rm -rf "$DISK/src" "$DISK/moved" "$DISK"/data-*
sync

echo "== $big in 8 files"
make_tree "$DISK/src" 8 $((big_mb * 1024 * 1024 / 8))
large=$("$DRIVER" backup "$DISK/src" "$DISK/backup" "$DISK/data-large")
echo "backup:    $(field seconds "$large") s, $(memory "$large")"
rm -rf "$DISK/src" "$DISK/backup" "$DISK"/data-*
sync

echo "== $SMALL_FILES small files"
make_tree "$DISK/src" "$SMALL_FILES" 2048
small=$("$DRIVER" backup "$DISK/src" "$DISK/backup" "$DISK/data-small")
echo "backup:    $(field seconds "$small") s, first half $(field first_half_files_per_s "$small") files/s, second half $(field second_half_files_per_s "$small") files/s"
echo "           $(memory "$small")"
echo "           files/s by tenths: $(sed -n 's/.*tenths_files_per_s=\([0-9,]*\).*/\1/p' <<<"$small")"

# The same in memory, where no disk's own variation (other work, write-back)
# hides whether the time per file grows with the count.
if [ -d /dev/shm ]; then
  MEM=$(mktemp -d /dev/shm/ruk-backup-bench-XXXXXX)
  trap 'rm -rf "$DISK" "$MEM"; cleanup' EXIT
  echo "== $((SMALL_FILES * 2)) small files in memory (/dev/shm)"
  make_tree "$MEM/src" $((SMALL_FILES * 2)) 512
  mem=$("$DRIVER" backup "$MEM/src" "$MEM/backup" "$MEM/data")
  echo "backup:    $(field seconds "$mem") s, first half $(field first_half_files_per_s "$mem") files/s, second half $(field second_half_files_per_s "$mem") files/s"
  echo "           files/s by tenths: $(sed -n 's/.*tenths_files_per_s=\([0-9,]*\).*/\1/p' <<<"$mem")"
  echo "           $(memory "$mem")"
  polls=$("$DRIVER" status "$MEM/data")
  echo "status:    task file of $(field file_mb "$polls") MB: a poll after it changed $(field changed_poll_ms "$polls") ms, unchanged $(field unchanged_poll_us "$polls") us"
  echo "           $(memory "$polls")"
  rm -rf "$MEM/src"
  moved=$("$DRIVER" migration "$MEM/backup" "$MEM/moved" "$MEM/data-migration")
  echo "migration: $(field seconds "$moved") s, $(memory "$moved")"
  # The same files moved on by a resumed migration, which lists its source
  # again against its whole list before anything moves.
  resumed=$("$DRIVER" resume "$MEM/moved" "$MEM/moved-again" "$MEM/data-resume")
  echo "resumed:   $(field seconds "$resumed") s, $(memory "$resumed")"
fi
