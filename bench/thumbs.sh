#!/usr/bin/env bash
# Thumbnail of a 6000x4000 JPEG at 320 px: our pipeline against vipsthumbnail
# on the same file, in one run.
#   in-process - the server's case: thumb_bench makes COUNT thumbnails in one
#                warm process and times its loop (file read, decode, reduce,
#                JPEG encode, write); start-up excluded;
#   batch      - one process for COUNT thumbnails, wall time / COUNT (COUNT
#                names for vipsthumbnail, so its cache cannot answer);
#   process    - one process per thumbnail, start-up included, median of RUNS.
# Peak memory is the largest resident set of the batch process.
# Usage: bench/thumbs.sh [build folder]   (COUNT, RUNS override the defaults)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build}
COUNT=${COUNT:-20}
RUNS=${RUNS:-9}
need_tools ffmpeg vipsthumbnail /usr/bin/time
cmake --build "$BUILD" --target thumb_bench >/dev/null
BENCH="$BUILD/bench/thumb_bench"

make_work
# Photo-like detail (noise over a test pattern), so entropy decoding costs what
# it costs for a camera picture.
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=6000x4000,noise=alls=12:allf=t" \
  -frames:v 1 -q:v 3 "$WORK/photo.jpg"
mkdir "$WORK/ours" "$WORK/vips"
for i in $(seq 1 "$COUNT"); do ln "$WORK/photo.jpg" "$WORK/vips/p$i.jpg"; done
echo "source: 6000x4000 JPEG, $(( $(stat -c %s "$WORK/photo.jpg") / 1024 )) KiB; $(nproc) cores"

# Prints "<seconds> <peak KiB>" of a command.
measure() {
  /usr/bin/time -f "%e %M" -o "$WORK/time.txt" "$@" >/dev/null 2>&1
  cat "$WORK/time.txt"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

# Warm the page cache and both programs once.
"$BENCH" "$WORK/photo.jpg" 320 1 "$WORK/ours" >/dev/null
vipsthumbnail -s 320 -o "$WORK/vips/warm.jpg[Q=80]" "$WORK/photo.jpg"

inproc_ms=$("$BENCH" "$WORK/photo.jpg" 320 "$COUNT" "$WORK/ours" | awk '{print $1}')
read -r ours_s ours_kb < <(measure "$BENCH" "$WORK/photo.jpg" 320 "$COUNT" "$WORK/ours")
read -r vips_s vips_kb < <(measure vipsthumbnail -s 320 -o "%s_t.jpg[Q=80]" "$WORK"/vips/p*.jpg)

for i in $(seq 1 "$RUNS"); do
  measure "$BENCH" "$WORK/photo.jpg" 320 1 "$WORK/ours" | cut -d' ' -f1 >>"$WORK/ours1.txt"
  measure vipsthumbnail -s 320 -o "$WORK/vips/one.jpg[Q=80]" "$WORK/photo.jpg" | cut -d' ' -f1 >>"$WORK/vips1.txt"
done
ours1=$(median <"$WORK/ours1.txt")
vips1=$(median <"$WORK/vips1.txt")

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v im="$inproc_ms" -v os="$ours_s" -v vs="$vips_s" -v n="$COUNT" -v ok="$ours_kb" -v vk="$vips_kb" \
    -v o1="$ours1" -v v1="$vips1" 'BEGIN {
  printf "%-36s %10s %14s\n", "time per thumbnail", "quenvale", "vipsthumbnail"
  printf "%-36s %7.1f ms %11.1f ms\n", "in-process loop / one process each", im, v1*1000
  printf "%-36s %7.1f ms %11.1f ms\n", "batch process, " n " thumbnails", os*1000/n, vs*1000/n
  printf "%-36s %7.1f ms %11.1f ms\n", "one process per thumbnail", o1*1000, v1*1000
  printf "%-36s %7.1f MiB %10.1f MiB\n", "peak resident memory (batch)", ok/1024, vk/1024
  printf "ratio in-process / vipsthumbnail per file: %.2fx (goal <= 0.60x)\n", im/(v1*1000)
  printf "ratio batch / batch: %.2fx; process / process: %.2fx\n", os/vs, o1/v1
}'
ours_dims=$(ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 "$WORK/ours/0.jpg")
vips_dims=$(ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 "$WORK/vips/one.jpg")
echo "output: quenvale ${ours_dims/,/x}, vipsthumbnail ${vips_dims/,/x}"

# Cold thumbnails over HTTP (the /t/ route of the running server: decode,
# reduce, EXIF orientation, encode, cache write, send) against the decode
# alone by `djpeg -scale 1/8`, one process per file, median of RUNS.
command -v djpeg >/dev/null || { echo "missing djpeg (libjpeg-turbo-progs)"; exit 77; }
cmake --build "$BUILD" --target thumb_http_bench >/dev/null
ms_of() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  echo $(( (t1 - t0) / 1000 ))
}
djpeg -scale 1/8 -outfile /dev/null "$WORK/photo.jpg"
for i in $(seq 1 "$RUNS"); do
  ms_of djpeg -scale 1/8 -outfile /dev/null "$WORK/photo.jpg" >>"$WORK/djpeg.txt"
done
djpeg_us=$(median <"$WORK/djpeg.txt")
read -r cold_ms cold_min hit_ms par_ms peak_mib < <("$BUILD/bench/thumb_http_bench" "$WORK/photo.jpg" "$COUNT" 8)
awk -v d="$djpeg_us" -v c="$cold_ms" -v m="$cold_min" -v h="$hit_ms" -v p="$par_ms" -v r="$peak_mib" 'BEGIN {
  printf "%-44s %8.1f ms\n", "djpeg -scale 1/8, one process (median)", d/1000
  printf "%-44s %8.1f ms (minimum %.1f)\n", "cold thumbnail over HTTP (median)", c, m
  printf "%-44s %8.2f ms\n", "cache hit over HTTP (median)", h
  printf "%-44s %8.1f ms\n", "8 connections at once, wall time per thumb", p
  printf "%-44s %8.1f MiB\n", "peak resident memory of the server process", r
  printf "ratio cold HTTP / djpeg: %.2fx (goal <= 1.2x)\n", c/(d/1000)
}'
