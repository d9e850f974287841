#!/usr/bin/env bash
# Folder ZIP: the real executable on 127.0.0.1, curl as the client, in one run.
#   mixed       - ~204 MB like a real shared folder (bench/zip_data.py mixed):
#                 time to first byte, archive MB/s, folder MB/s, server CPU per GiB;
#   media       - ~600 MB of large photos and videos (every entry stored, known
#                 length): the same, against the server's own plain download of
#                 the same files one by one;
#   sparse      - 5 GiB of sparse videos: peak resident set while it is sent, to
#                 set against the media folder's (memory must not grow with size);
#   zip -1      - Info-ZIP packing the mixed folder to /dev/null (one core), for scale;
#   levels      - zlib levels on the deflated part of the mixed folder.
# MAIN_EXE=/path/to/an/older/quenvale adds its mixed-folder figures.
# Usage: bench/zip.sh [build folder]   (RUNS overrides the repeats, default 3)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build-release}
RUNS=${RUNS:-3}
need_tools curl python3
build_quenvale "$BUILD"
make_work

DATA="$WORK/files"
python3 "$ROOT/bench/zip_data.py" mixed "$DATA/mixed"
python3 "$ROOT/bench/zip_data.py" media "$DATA/media"
python3 "$ROOT/bench/zip_data.py" sparse "$DATA/sparse"
cat "$DATA"/mixed/*/* "$DATA"/mixed/disk.img "$DATA"/media/* >/dev/null 2>&1 || true
MIXED_BYTES=$(du -sb --apparent-size "$DATA/mixed" | cut -f1)
MEDIA_BYTES=$(du -sb --apparent-size "$DATA/media" | cut -f1)

TOKEN=BenchZipBenchZipBenchZ
start_server() {  # executable
  install_quenvale "$1"
  PORT=$(free_port)
  write_quenvale_config "$PORT" 0
  write_quenvale_shares "$TOKEN" "$DATA"
  start_quenvale
  URL="http://127.0.0.1:$PORT/f/$TOKEN"
}
TICKS=$(getconf CLK_TCK)

# One download: "ttfb total bytes cpu_seconds peak_rss_kib" (best-effort RSS sampling).
fetch() {
  local c0 c1 peak=0 r
  c0=$(cpu_ticks "$QV_PID")
  curl -s -o /dev/null -w '%{time_starttransfer} %{time_total} %{size_download}\n' "$1" >"$WORK/fetch" &
  local cpid=$!
  while kill -0 "$cpid" 2>/dev/null; do
    r=$(proc_status "$QV_PID" VmRSS)
    [ "$r" -gt "$peak" ] && peak=$r
    sleep 0.05
  done
  wait "$cpid"
  c1=$(cpu_ticks "$QV_PID")
  echo "$(cat "$WORK/fetch") $(python3 -c "print(($c1 - $c0) / $TICKS)") $peak"
}

# Best (fastest) of RUNS: prints "ttfb MB/s folderMB/s cpu_s_per_GiB peak_rss"
best_of() {  # url folder_bytes
  local best="" line
  for _ in $(seq "$RUNS"); do
    line=$(fetch "$1")
    best=$(python3 - "$line" "$best" "$2" <<'PY'
import sys
t, total, size, cpu, rss = map(float, sys.argv[1].split())
row = (t, size / total / 1e6, float(sys.argv[3]) / total / 1e6, cpu / (size / 2**30), int(rss))
old = sys.argv[2].split()
if old and float(old[1]) >= row[1]:
    print(sys.argv[2])
else:
    print("%.3f %.1f %.1f %.2f %d" % row)
PY
)
  done
  echo "$best"
}

start_server "$BUILD/quenvale"
MIXED=$(best_of "$URL/mixed?zip=1" "$MIXED_BYTES")
MEDIA=$(best_of "$URL/media?zip=1" "$MEDIA_BYTES")
# The same bytes as plain file downloads, one after the other.
plain_rate() {
  local start end
  start=$(now)
  for f in "$DATA"/media/*; do curl -s -o /dev/null "$URL/media/$(basename "$f")"; done
  end=$(now)
  python3 -c "print('%.1f' % ($MEDIA_BYTES / ($end - $start) / 1e6))"
}
PLAIN=0
for _ in $(seq "$RUNS"); do PLAIN=$(max "$PLAIN" "$(plain_rate)"); done
stop_quenvale
start_server "$BUILD/quenvale"
SPARSE=$(fetch "$URL/sparse?zip=1")
SPARSE_RSS=$(echo "$SPARSE" | awk '{print $5}')
SPARSE_RATE=$(echo "$SPARSE" | awk '{printf "%.1f", $3 / $2 / 1e6}')
stop_quenvale

OLD=""
if [ -n "${MAIN_EXE:-}" ]; then
  start_server "$MAIN_EXE"
  OLD=$(best_of "$URL/mixed?zip=1" "$MIXED_BYTES")
  stop_quenvale
fi

ZIPREF=""
if command -v zip >/dev/null; then
  s=$(now)
  (cd "$DATA" && zip -q -r -1 - mixed >/dev/null)
  e=$(now)
  ZIPREF=$(python3 -c "print('%.1f' % ($MIXED_BYTES / ($e - $s) / 1e6))")
fi

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); best of $RUNS"
printf '%-40s %8s %12s %12s %10s %10s\n' "" "TTFB s" "archive MB/s" "folder MB/s" "CPU s/GiB" "peak KiB"
# shellcheck disable=SC2086  # $2 holds the row's five fields
row() { printf '%-40s %8s %12s %12s %10s %10s\n' "$1" $2; }
row "mixed folder ($((MIXED_BYTES / 1000000)) MB)" "$MIXED"
[ -n "$OLD" ] && row "mixed folder, MAIN_EXE" "$OLD"
row "media folder ($((MEDIA_BYTES / 1000000)) MB, stored)" "$MEDIA"
echo "plain downloads of the media files: $PLAIN MB/s; ZIP/plain = $(ratio "$(echo "$MEDIA" | cut -d' ' -f2)" "$PLAIN")"
echo "sparse folder (5 GiB): $SPARSE_RATE MB/s, peak RSS $SPARSE_RSS KiB"
[ -n "$ZIPREF" ] && echo "zip -q -r -1 of the mixed folder to /dev/null: $ZIPREF MB/s"
python3 "$ROOT/bench/zip_data.py" levels "$DATA/mixed"
