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
BUILD=${1:-$ROOT/build-release}
SIZE_MB=${SIZE_MB:-1024}
EIGHT_MB=${EIGHT_MB:-256}
COUNT=${COUNT:-200}
for tool in nginx curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 77; }
done
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target quenvale >/dev/null

WORK=$(mktemp -d "${WORK_PARENT:-/var/tmp}/qv-upload-bench-XXXXXX")
QV_PID="" NG_PID="" SAMPLER="" SINK_PID=""
cleanup() {
  [ -n "$SAMPLER" ] && kill "$SAMPLER" 2>/dev/null && wait "$SAMPLER" 2>/dev/null
  [ -n "$SINK_PID" ] && kill "$SINK_PID" 2>/dev/null && wait "$SINK_PID" 2>/dev/null
  [ -n "$QV_PID" ] && kill -TERM "$QV_PID" 2>/dev/null && wait "$QV_PID" 2>/dev/null
  [ -n "$NG_PID" ] && kill -QUIT "$NG_PID" 2>/dev/null && wait "$NG_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
LOAD="python3 $ROOT/bench/front_load.py"
now() { date +%s.%N; }
mibs() { python3 -c "print('%.0f' % ($1 / ($3 - $2)))"; }

mkdir -p "$WORK/in" "$WORK/copy" "$WORK/qv" "$WORK/ng/up" "$WORK/app" "$WORK/nginx/logs"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/in/big.bin"
head -c "$((EIGHT_MB * 1024 * 1024))" /dev/urandom >"$WORK/in/part.bin"
echo '{"ok":true}' >"$WORK/ng/whoami"
cat "$WORK/in/"*.bin >/dev/null

NG_PORT=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<NGINX
user root;
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $WORK/ng/up;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NG_PORT;
    root $WORK/ng;
    location /up/ { dav_methods PUT; client_max_body_size 0; }
  }
}
NGINX
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -g 'daemon off;' &
NG_PID=$!

cp "$BUILD/quenvale" "$WORK/app/quenvale"
TOKEN=BenchUploadBenchUpload
QV_PORT=$(free_port)
printf '\xef\xbb\xbf{"port": %d, "bind": "127.0.0.1", "setupDone": true, "maxConnections": 200, "maxConnPerIP": 0, "logEnabled": false, "autoDetectPublic": false, "upnp": false, "enableUpload": true}' \
  "$QV_PORT" >"$WORK/app/config.json"
printf '\xef\xbb\xbf{"groups": [{"id": "up", "name": "up", "public": true, "rights": "bdu", "level": 1}], "shares": [{"token": "%s", "kind": 1, "path": "%s", "groups": ["up"]}]}' \
  "$TOKEN" "$WORK/qv" >"$WORK/app/shares.json"
"$WORK/app/quenvale" /service >"$WORK/qv.out" 2>"$WORK/qv.err" &
QV_PID=$!
for _ in $(seq 100); do grep -q '^http' "$WORK/qv.out" 2>/dev/null && break; sleep 0.1; done
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/whoami" && break; sleep 0.1; done
sleep 1
rss() { awk '$1 == "VmRSS:" {print $2}' "/proc/$QV_PID/status"; }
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
kill "$SINK_PID"; wait "$SINK_PID" 2>/dev/null || true; SINK_PID=""

R[rss0]=$(rss)
(while :; do rss; sleep 0.1; done) >"$WORK/rss.txt" 2>/dev/null &
SAMPLER=$!
t0=$(now)
code=$(curl -s -o "$WORK/qv.answer" -w '%{http_code}' -T "$WORK/in/big.bin" "$QV_URL/big.bin")
t1=$(now)
kill "$SAMPLER"; wait "$SAMPLER" 2>/dev/null || true; SAMPLER=""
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
  wait $(jobs -p | grep -v -e "^$QV_PID\$" -e "^$NG_PID\$") 2>/dev/null || true
  t1=$(now)
  R[$server.eight]=$(mibs "$((EIGHT_MB * 8))" "$t0" "$t1")
done
R[files]=$(find "$WORK/qv" -name 'part*.bin' | wc -l)
R[temps]=$(find "$WORK/qv" -name '.quenvale-upload-*' | wc -l)

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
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
