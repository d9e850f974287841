#!/usr/bin/env bash
# Real download tools against the real executable: curl (whole file, ranges,
# resume) and aria2c (eight ranged connections at once) must get a large file
# byte for byte, a folder archive must pass unzip's test, and curl -T must put
# a large file into the share byte for byte (sized and chunked).
set -euo pipefail
EXE=$(readlink -f "$1")
. "$(dirname "$0")/server_lib.sh"
qv_own_network "$@"
command -v curl >/dev/null || exit 77
command -v aria2c >/dev/null || exit 77

WORK=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$WORK/out.txt"; echo "--- stderr"; cat "$WORK/err.txt"; exit 1; }

# The executable's own folder is its data directory.
mkdir -p "$WORK/app" "$WORK/files/folder/Вложенная папка" "$WORK/dl"
cp "$EXE" "$WORK/app/quenvale"

# 200 MiB: random at both ends and around 4 KiB boundaries, a sparse hole in between.
BIG="$WORK/files/Большой файл.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$BIG"
truncate -s $((136 * 1024 * 1024)) "$BIG"
head -c $((64 * 1024 * 1024 - 12345)) /dev/urandom >>"$BIG"
SIZE=$(stat -c %s "$BIG")
head -c 300000 /dev/urandom >"$WORK/files/folder/Вложенная папка/data.bin"
echo "hello" >"$WORK/files/folder/hello.txt"

TOKEN=AbCdEfGhJkMnPqRsTuVwXy
qv_start_service "$TOKEN" "$WORK/files" '"enableUpload": true' bdu
BASE="http://127.0.0.1:$PORT"
URL="$BASE/f/$TOKEN/%D0%91%D0%BE%D0%BB%D1%8C%D1%88%D0%BE%D0%B9%20%D1%84%D0%B0%D0%B9%D0%BB.bin"
WANT=$(sha256sum <"$BIG" | cut -d' ' -f1)

# curl: the whole file.
curl -sf -D "$WORK/headers" "$URL" -o "$WORK/dl/whole" || fail "curl download"
[ "$(sha256sum <"$WORK/dl/whole" | cut -d' ' -f1)" = "$WANT" ] || fail "curl copy differs"
grep -qi "^Content-Disposition: attachment; filename\*=UTF-8''%D0%91%D0%BE%D0%BB%D1%8C%D1%88%D0%BE%D0%B9%20%D1%84%D0%B0%D0%B9%D0%BB.bin" \
  "$WORK/headers" || fail "Content-Disposition: $(grep -i disposition "$WORK/headers")"
grep -q "^Сервер запущен на 127.0.0.1:$PORT" "$WORK/err.txt" || fail "not bound to 127.0.0.1"
rm -f "$WORK/dl/"*

# curl: a range and a resumed download.
curl -sf -r 100000000-100000999 "$URL" -o "$WORK/dl/part" || fail "curl range"
cmp <(tail -c +100000001 "$BIG" | head -c 1000) "$WORK/dl/part" || fail "range bytes differ"
head -c 12345678 "$BIG" >"$WORK/dl/resumed"
curl -sf -C - "$URL" -o "$WORK/dl/resumed" || fail "curl resume"
[ "$(sha256sum <"$WORK/dl/resumed" | cut -d' ' -f1)" = "$WANT" ] || fail "resumed copy differs"
rm -f "$WORK/dl/"*

# aria2c: eight connections, each fetching ranges of its own.
aria2c -q -x 8 -s 8 -k 1M --file-allocation=none --allow-overwrite=true -d "$WORK/dl" -o aria.bin "$URL" \
  || fail "aria2c download"
[ "$(stat -c %s "$WORK/dl/aria.bin")" = "$SIZE" ] || fail "aria2c size"
[ "$(sha256sum <"$WORK/dl/aria.bin" | cut -d' ' -f1)" = "$WANT" ] || fail "aria2c copy differs"
rm -f "$WORK/dl/"*

kill -0 "$PID" 2>/dev/null || fail "the server ended during the downloads"
# A folder archive through curl, tested by unzip.
STATUS=$(curl -s "$BASE/f/$TOKEN/folder?zip=1" -o "$WORK/dl/folder.zip" -w "%{http_code}")
[ "$STATUS" = 200 ] || fail "zip download: $STATUS $(head -c 300 "$WORK/dl/folder.zip")"
unzip -tq "$WORK/dl/folder.zip" >/dev/null || fail "unzip -t"
unzip -Z1 "$WORK/dl/folder.zip" | sort >"$WORK/names"
printf 'folder/hello.txt\nfolder/Вложенная папка/data.bin\n' | sort | cmp - "$WORK/names" || fail "zip names: $(cat "$WORK/names")"
ls "$WORK/app/tmp" 2>/dev/null | grep -q . && fail "temporary archive left: $(ls "$WORK/app/tmp")"

# curl -T: the large file back into the share, with its length and then chunked
# from a pipe; the second upload of the name gets a numbered name.
UP="$BASE/f/$TOKEN/folder/%D0%9A%D0%BE%D0%BF%D0%B8%D1%8F.bin"
STATUS=$(curl -s -T "$BIG" "$UP" -o "$WORK/dl/answer" -w "%{http_code}")
[ "$STATUS" = 201 ] || fail "curl -T: $STATUS $(cat "$WORK/dl/answer")"
grep -q '"name":"\\u041a\\u043e\\u043f\\u0438\\u044f.bin"' "$WORK/dl/answer" || fail "answer: $(cat "$WORK/dl/answer")"
[ "$(sha256sum <"$WORK/files/folder/Копия.bin" | cut -d' ' -f1)" = "$WANT" ] || fail "uploaded copy differs"
STATUS=$(cat "$BIG" | curl -s -T - "$UP" -o "$WORK/dl/answer" -w "%{http_code}")
[ "$STATUS" = 201 ] || fail "chunked curl -T: $STATUS $(cat "$WORK/dl/answer")"
[ "$(sha256sum <"$WORK/files/folder/Копия (2).bin" | cut -d' ' -f1)" = "$WANT" ] || fail "chunked copy differs"
ls -A "$WORK/files/folder" | grep -q '^\.quenvale-upload-' && fail "temporary upload file left"

kill -TERM "$PID"
wait "$PID" || true
PID=""
echo "download tools: ok"
