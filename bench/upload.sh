#!/usr/bin/env bash
# Uploads: the real executable against nginx (WebDAV PUT), both on 127.0.0.1,
# and a plain copy with cat, in one run.
#   one big file  - SIZE_MB MiB sent with curl -T: MiB/s of cat file > target
#                   (alone, and followed by an fsync as the server does), of
#                   curl into a sink that reads and drops the body (the
#                   client's own ceiling), of the upload to Quenvale and to nginx; the server's resident set
#                   before and at its peak during the upload (sampled every 0.1 s);
#   8 at once     - EIGHT_MB MiB each, eight curl -T together; median and p99 ms
#                   of GET /api/whoami on fresh connections, unloaded and while
#                   the eight run.
# Usage: bench/upload.sh [build folder]   (SIZE_MB, EIGHT_MB, COUNT override)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build-release}
SIZE_MB=${SIZE_MB:-1024}
EIGHT_MB=${EIGHT_MB:-256}
COUNT=${COUNT:-200}
need_tools nginx curl python3
build_quenvale "$BUILD"

make_work "${WORK_PARENT:-/var/tmp}/qv-upload-bench-XXXXXX"
LOAD="python3 $ROOT/bench/front_load.py"

mkdir -p "$WORK/in" "$WORK/copy" "$WORK/qv" "$WORK/ng/up"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/in/big.bin"
head -c "$((EIGHT_MB * 1024 * 1024))" /dev/urandom >"$WORK/in/part.bin"
echo '{"ok":true}' >"$WORK/ng/whoami"
cat "$WORK/in/"*.bin >/dev/null

start_nginx root="$WORK/ng" workers=2 body_temp="$WORK/ng/up" \
  server='location /up/ { dav_methods PUT; client_max_body_size 0; }'

install_quenvale "$BUILD/quenvale"
TOKEN=BenchUploadBenchUpload
QV_PORT=$(free_port)
write_quenvale_config "$QV_PORT" 200 '"enableUpload": true'
write_quenvale_shares "$TOKEN" "$WORK/qv" \
  '[{"id": "up", "name": "up", "public": true, "rights": "bdu", "level": 1}]' up
start_quenvale
sleep 1
rss() { proc_status "$QV_PID" VmRSS; }
QV_URL="http://127.0.0.1:$QV_PORT/f/$TOKEN"
NG_URL="http://127.0.0.1:$NG_PORT/up"

declare -A R
BYTES=$((SIZE_MB * 1024 * 1024))
t0=$(now); cat "$WORK/in/big.bin" >"$WORK/copy/a.bin"; t1=$(now)
R[cat]=$(mibs "$SIZE_MB" "$t0" "$t1")
rm -f "$WORK/copy/a.bin"
t0=$(now); cat "$WORK/in/big.bin" >"$WORK/copy/b.bin"; sync "$WORK/copy/b.bin"; t1=$(now)
R[catsync]=$(mibs "$SIZE_MB" "$t0" "$t1")
rm -f "$WORK/copy/b.bin"

# The same client into a reader that keeps nothing: what curl and the loopback
# carry at most, with no server and no disk behind them.
SINK_PORT=$(free_port)
python3 "$ROOT/bench/upload_sink.py" "$SINK_PORT" &
SINK_PID=$!
sleep 0.5
t0=$(now)
code=$(curl -s -o /dev/null -w '%{http_code}' -T "$WORK/in/big.bin" "http://127.0.0.1:$SINK_PORT/big.bin")
t1=$(now)
[ "$code" = 201 ] || { echo "sink answered $code"; exit 1; }
R[sink]=$(mibs "$SIZE_MB" "$t0" "$t1")
stop_helper "$SINK_PID"

R[rss0]=$(rss)
(while :; do rss; sleep 0.1; done) >"$WORK/rss.txt" 2>/dev/null &
SAMPLER=$!
t0=$(now)
code=$(curl -s -o "$WORK/qv.answer" -w '%{http_code}' -T "$WORK/in/big.bin" "$QV_URL/big.bin")
t1=$(now)
stop_helper "$SAMPLER"
[ "$code" = 201 ] || { echo "upload answered $code: $(cat "$WORK/qv.answer")"; exit 1; }
[ "$(stat -c %s "$WORK/qv/big.bin")" = "$BYTES" ] || { echo "uploaded file has the wrong size"; exit 1; }
R[qv]=$(mibs "$SIZE_MB" "$t0" "$t1")
R[rssmax]=$(sort -n "$WORK/rss.txt" | tail -1)
rm -f "$WORK/qv/big.bin"
t0=$(now)
code=$(curl -s -o /dev/null -w '%{http_code}' -T "$WORK/in/big.bin" "$NG_URL/big.bin")
t1=$(now)
[ "$code" = 201 ] || { echo "nginx answered $code"; exit 1; }
R[ng]=$(mibs "$SIZE_MB" "$t0" "$t1")
rm -f "$WORK/ng/up/big.bin"

eight() {
  local url=$1 i
  for i in 1 2 3 4 5 6 7 8; do curl -s -o /dev/null -T "$WORK/in/part.bin" "$url/part$i.bin" & done
}
R[qv.api0]=$($LOAD time "$QV_PORT" /api/whoami "$COUNT")
R[ng.api0]=$($LOAD time "$NG_PORT" /whoami "$COUNT")
for server in qv ng; do
  if [ $server = qv ]; then url=$QV_URL; port=$QV_PORT; api=/api/whoami; else url=$NG_URL; port=$NG_PORT; api=/whoami; fi
  t0=$(now)
  eight "$url"
  sleep 0.5
  R[$server.api1]=$($LOAD time "$port" "$api" "$COUNT")
  # shellcheck disable=SC2046  # one PID a word
  wait $(jobs -p | grep -v -e "^$QV_PID\$" -e "^$NG_PID\$") 2>/dev/null || true
  t1=$(now)
  R[$server.eight]=$(mibs "$((EIGHT_MB * 8))" "$t0" "$t1")
done
R[files]=$(find "$WORK/qv" -name 'part*.bin' | wc -l)
R[temps]=$(find "$WORK/qv" -name '.quenvale-upload-*' | wc -l)

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $SIZE_MB MiB file, 8 x $EIGHT_MB MiB, $COUNT requests per latency row"
printf '%-46s %14s %14s %8s\n' "" "Quenvale" "nginx" "cat"
printf '%-46s %14s %14s %8s\n' "one file, MiB/s (cat: copy / copy + fsync)" "${R[qv]}" "${R[ng]}" "${R[cat]} / ${R[catsync]}"
printf '%-46s %14s\n' "  Quenvale / cat copy" "$(ratio "${R[qv]}" "${R[cat]}")"
printf '%-46s %14s\n' "  Quenvale / cat copy + fsync" "$(ratio "${R[qv]}" "${R[catsync]}")"
printf '%-46s %14s\n' "  curl into a sink that keeps nothing, MiB/s" "${R[sink]}"
printf '%-46s %14s\n' "  Quenvale / that sink" "$(ratio "${R[qv]}" "${R[sink]}")"
printf '%-46s %14s\n' "  server RSS before / peak during, KiB" "${R[rss0]} / ${R[rssmax]}"
printf '%-46s %14s %14s\n' "whoami median / p99 ms, unloaded" "${R[qv.api0]}" "${R[ng.api0]}"
printf '%-46s %14s %14s\n' "whoami median / p99 ms, 8 uploads running" "${R[qv.api1]}" "${R[ng.api1]}"
printf '%-46s %14s %14s\n' "8 uploads together, MiB/s" "${R[qv.eight]}" "${R[ng.eight]}"
printf '%-46s %14s\n' "  files made / temporary files left" "${R[files]} / ${R[temps]}"
