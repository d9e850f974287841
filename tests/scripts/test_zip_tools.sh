#!/usr/bin/env bash
# Folder archives against real download tools and readers, on the real
# executable: a store-only folder has an exact Content-Length, curl resumes it
# with -C -, aria2c fetches it over eight ranged connections, and every copy is
# the same archive, which unzip, 7z, bsdtar and Python's zipfile all accept.
# Then eight guests ask for the archive of a 2 GiB folder at once: no disk is
# used and the server's memory stays bounded.
set -euo pipefail
EXE=$(readlink -f "$1")
. "$(dirname "$0")/server_lib.sh"
qv_own_network "$@"
for tool in curl aria2c unzip 7z bsdtar python3; do command -v "$tool" >/dev/null || exit 77; done

WORK=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- stderr"; tail -20 "$WORK/err.txt"; exit 1; }

mkdir -p "$WORK/app" "$WORK/files/Медиа/видео" "$WORK/files/huge" "$WORK/dl"
cp "$EXE" "$WORK/app/quenvale"

for i in 1 2 3; do head -c $((3 * 1024 * 1024 + i * 1000)) /dev/urandom >"$WORK/files/Медиа/фото $i.jpg"; done
head -c $((12 * 1024 * 1024 + 7)) /dev/urandom >"$WORK/files/Медиа/видео/clip.mp4"
: >"$WORK/files/Медиа/empty.png"
for i in 1 2 3 4; do truncate -s $((512 * 1024 * 1024)) "$WORK/files/huge/part$i.mkv"; done

TOKEN=ZipZipZipZipZipZipZipZ
qv_start_service "$TOKEN" "$WORK/files" '"maxConnPerIP": 0'
URL="http://127.0.0.1:$PORT/f/$TOKEN/%D0%9C%D0%B5%D0%B4%D0%B8%D0%B0?zip=1"

# The whole archive: its length is announced and kept.
curl -sf -D "$WORK/headers" "$URL" -o "$WORK/dl/whole.zip" || fail "curl download"
LENGTH=$(tr -d '\r' <"$WORK/headers" | awk 'tolower($1) == "content-length:" {print $2}')
[ "$LENGTH" = "$(stat -c %s "$WORK/dl/whole.zip")" ] || fail "Content-Length $LENGTH, got $(stat -c %s "$WORK/dl/whole.zip")"
grep -qi '^Accept-Ranges: bytes' "$WORK/headers" || fail "no Accept-Ranges"
unzip -tq "$WORK/dl/whole.zip" >/dev/null || fail "unzip -t"
7z t -bd "$WORK/dl/whole.zip" | grep -q "Everything is Ok" || fail "7z t"
[ "$(bsdtar -tvf "$WORK/dl/whole.zip" | wc -l)" = 5 ] || fail "bsdtar -tvf"
python3 - "$WORK/dl/whole.zip" "$WORK/files/Медиа" <<'PY' || fail "zipfile"
import hashlib, os, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    assert i.flag_bits & 0x808 == 0x808 and i.compress_type == 0, i
    rel = i.filename.split("/", 1)[1]
    with open(os.path.join(sys.argv[2], rel), "rb") as f:
        assert hashlib.sha256(z.read(i)).digest() == hashlib.sha256(f.read()).digest(), rel
assert len(z.infolist()) == 5
PY
WANT=$(sha256sum <"$WORK/dl/whole.zip" | cut -d' ' -f1)

# curl: a download cut short and resumed.
head -c 7654321 "$WORK/dl/whole.zip" >"$WORK/dl/resumed.zip"
curl -sf -C - "$URL" -o "$WORK/dl/resumed.zip" || fail "curl resume"
[ "$(sha256sum <"$WORK/dl/resumed.zip" | cut -d' ' -f1)" = "$WANT" ] || fail "resumed archive differs"

# aria2c: eight connections, each fetching ranges of its own.
aria2c -q -x 8 -s 8 -k 1M --file-allocation=none --allow-overwrite=true -d "$WORK/dl" -o aria.zip "$URL" \
  || fail "aria2c download"
[ "$(sha256sum <"$WORK/dl/aria.zip" | cut -d' ' -f1)" = "$WANT" ] || fail "aria2c archive differs"
rm -f "$WORK/dl/"*

# Eight guests, one 2 GiB folder (sparse files), all at once.
HUGE="http://127.0.0.1:$PORT/f/$TOKEN/huge?zip=1"
rss() { awk '/^VmRSS/ {print $2}' "/proc/$PID/status"; }
BASE_RSS=$(rss)
BASE_DISK=$(du -sk "$WORK/app" | cut -f1)
GUESTS=()
for i in $(seq 8); do
  curl -sf "$HUGE" -o /dev/null -w '%{size_download}\n' >"$WORK/dl/size$i" &
  GUESTS+=($!)
done
PEAK_RSS=$BASE_RSS
PEAK_DISK=$BASE_DISK
running() { for p in "${GUESTS[@]}"; do kill -0 "$p" 2>/dev/null && return 0; done; return 1; }
while running; do
  r=$(rss); [ "$r" -gt "$PEAK_RSS" ] && PEAK_RSS=$r
  d=$(du -sk "$WORK/app" | cut -f1); [ "$d" -gt "$PEAK_DISK" ] && PEAK_DISK=$d
  sleep 0.2
done
for p in "${GUESTS[@]}"; do wait "$p" || fail "a guest's download failed"; done
EXPECTED=$(curl -sfI "$HUGE" | tr -d '\r' | awk 'tolower($1) == "content-length:" {print $2}')
[ "$EXPECTED" -gt $((2 * 1024 * 1024 * 1024)) ] || fail "Content-Length of the 2 GiB folder: $EXPECTED"
for i in $(seq 8); do [ "$(cat "$WORK/dl/size$i")" = "$EXPECTED" ] || fail "guest $i got $(cat "$WORK/dl/size$i")"; done
echo "8 guests: RSS ${BASE_RSS} -> ${PEAK_RSS} KiB, data folder ${BASE_DISK} -> ${PEAK_DISK} KiB"
[ $((PEAK_RSS - BASE_RSS)) -lt $((64 * 1024)) ] || fail "memory grew by $((PEAK_RSS - BASE_RSS)) KiB"
[ $((PEAK_DISK - BASE_DISK)) -lt 1024 ] || fail "the data folder grew by $((PEAK_DISK - BASE_DISK)) KiB"
[ -z "$(ls -A "$WORK/app/tmp" 2>/dev/null)" ] || fail "files in tmp: $(ls "$WORK/app/tmp")"

kill -0 "$PID" 2>/dev/null || fail "the server ended during the downloads"
kill -TERM "$PID"
wait "$PID" || true
PID=""
echo "zip tools: ok"
