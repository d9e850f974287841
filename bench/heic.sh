#!/usr/bin/env bash
# A 12-MP HEIC thumbnail against a 12-MP JPEG thumbnail of the same picture,
# in one run, by the pipeline of the thumbnail route (thumb_bench: file read,
# decode, reduce, JPEG encode, write; start-up excluded).
#   jpeg        - libjpeg-turbo, reduced 1/8 in the DCT domain;
#   heic+thumb  - a HEIC as phones write it, with a stored 320-px thumbnail;
#   heic        - a HEIC without one: the whole picture is decoded;
#   rendition   - the 2048-px JPEG the viewer shows for a HEIC.
# Usage: bench/heic.sh [build folder]   (COUNT overrides the default)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build}
COUNT=${COUNT:-5}
need_tools ffmpeg heif-enc
cmake --build "$BUILD" --target thumb_bench >/dev/null
BENCH="$BUILD/bench/thumb_bench"

make_work
mkdir "$WORK/out"
# A phone's 4032x3024 with photo-like detail (noise over a test pattern).
ffmpeg -nostdin -loglevel error -f lavfi -i "testsrc2=size=4032x3024,noise=alls=12:allf=t" \
  -frames:v 1 -q:v 3 "$WORK/photo.jpg"
heif-enc -q 50 -t 320 "$WORK/photo.jpg" -o "$WORK/phone.heic" >/dev/null 2>&1
heif-enc -q 50 "$WORK/photo.jpg" -o "$WORK/plain.heic" >/dev/null 2>&1
echo "source: 4032x3024; JPEG $(( $(stat -c %s "$WORK/photo.jpg") / 1024 )) KiB," \
  "HEIC $(( $(stat -c %s "$WORK/plain.heic") / 1024 )) KiB; $(nproc) cores"

ms() { "$BENCH" "$1" "$2" "$3" "$WORK/out" | awk '{print $1}'; }
# Warm the page cache and the decoders once.
for f in photo.jpg phone.heic plain.heic; do ms "$WORK/$f" 320 1 >/dev/null; done
jpeg=$(ms "$WORK/photo.jpg" 320 "$COUNT")
thumbed=$(ms "$WORK/phone.heic" 320 "$COUNT")
plain=$(ms "$WORK/plain.heic" 320 "$COUNT")
tile=$(ms "$WORK/phone.heic" 640 "$COUNT")
jpegTile=$(ms "$WORK/photo.jpg" 640 "$COUNT")
rendition=$(ms "$WORK/phone.heic" 2048 "$COUNT")

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
awk -v j="$jpeg" -v t="$thumbed" -v p="$plain" -v tl="$tile" -v jt="$jpegTile" -v r="$rendition" 'BEGIN {
  printf "%-44s %9.1f ms\n", "JPEG, 320 px", j
  printf "%-44s %9.1f ms  (%.2fx JPEG; goal <= 1.5x)\n", "HEIC with stored thumbnail, 320 px", t, t/j
  printf "%-44s %9.1f ms  (%.2fx JPEG)\n", "HEIC without thumbnail, 320 px", p, p/j
  printf "%-44s %9.1f ms  (%.2fx JPEG at 640: %.1f ms)\n", "HEIC, 640 px (share tiles)", tl, tl/jt, jt
  printf "%-44s %9.1f ms\n", "HEIC, 2048 px viewer rendition", r
}'
