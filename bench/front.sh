#!/usr/bin/env bash
# The connection front: the real executable against nginx, both on 127.0.0.1,
# in one run.
#   idle RSS      - resident set of a freshly started server;
#   fresh client  - median and p99 ms of GET /api/whoami and of a 4 KiB file,
#                   each on a new connection, on an unloaded server and while
#                   TRICKLE sockets send a header one byte a second and IDLE
#                   kept-alive connections say nothing (bench/front_load.py);
#                   with the load: threads and resident set of the server;
#   keep-alive    - requests per second over 1,000 different 4 KiB files of a
#                   folder share (wrk, 64 connections), and server CPU per request.
# Usage: bench/front.sh [build folder]   (TRICKLE, IDLE, COUNT, SECONDS override)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build-release}
TRICKLE=${TRICKLE:-2000}
IDLE=${IDLE:-1000}
COUNT=${COUNT:-200}
# SECONDS is also bash's own clock (0 at start unless given): 0 means the default.
SECONDS_WRK=$SECONDS
[ "$SECONDS_WRK" -gt 0 ] || SECONDS_WRK=5
for tool in nginx wrk curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 77; }
done
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target quenvale >/dev/null
ulimit -n "$(ulimit -Hn)"

WORK=$(mktemp -d)
QV_PID="" NG_PID="" LOAD_PID=""
cleanup() {
  [ -n "$LOAD_PID" ] && kill "$LOAD_PID" 2>/dev/null && wait "$LOAD_PID" 2>/dev/null
  [ -n "$QV_PID" ] && kill -TERM "$QV_PID" 2>/dev/null && wait "$QV_PID" 2>/dev/null
  [ -n "$NG_PID" ] && kill -QUIT "$NG_PID" 2>/dev/null && wait "$NG_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
LOAD="python3 $ROOT/bench/front_load.py"

mkdir -p "$WORK/files/api" "$WORK/app" "$WORK/nginx/logs"
for i in $(seq 0 999); do head -c 4096 /dev/urandom >"$WORK/files/f$(printf %04d "$i").bin"; done
echo '{"ok":true}' >"$WORK/files/api/whoami"
cat "$WORK/files/"*.bin >/dev/null

NG_PORT=$(free_port)
cat >"$WORK/nginx/nginx.conf" <<EOF
user root;
worker_processes 2;
worker_rlimit_nofile 20000;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 8192; }
http {
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NG_PORT;
    root $WORK/files;
  }
}
EOF
nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -g 'daemon off;' &
NG_PID=$!

cp "$BUILD/quenvale" "$WORK/app/quenvale"
TOKEN=BenchBenchBenchBenchBe
QV_PORT=$(free_port)
printf '\xef\xbb\xbf{"port": %d, "bind": "127.0.0.1", "setupDone": true, "maxConnections": 200, "maxConnPerIP": 0, "logEnabled": false, "autoDetectPublic": false, "upnp": false}' \
  "$QV_PORT" >"$WORK/app/config.json"
printf '\xef\xbb\xbf{"groups": [], "shares": [{"token": "%s", "kind": 1, "path": "%s", "groups": ["public"]}]}' \
  "$TOKEN" "$WORK/files" >"$WORK/app/shares.json"
"$WORK/app/quenvale" /service >"$WORK/qv.out" 2>"$WORK/qv.err" &
QV_PID=$!
for _ in $(seq 100); do grep -q '^http' "$WORK/qv.out" 2>/dev/null && break; sleep 0.1; done
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/f0000.bin" && break; sleep 0.1; done
sleep 1

status_kib() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }
# nginx: its worker processes together; Quenvale: the one process.
ng_sum() { local t=0 p; for p in $(pgrep -P "$NG_PID"); do t=$((t + $(status_kib "$p" "$1"))); done; echo "$t"; }
declare -A R
R[qv.idle]=$(status_kib "$QV_PID" VmRSS)
R[ng.idle]=$(ng_sum VmRSS)

for server in qv ng; do
  if [ $server = qv ]; then port=$QV_PORT; api=/api/whoami; file=/f/$TOKEN/f0001.bin
  else port=$NG_PORT; api=/api/whoami; file=/f0001.bin; fi
  R[$server.api0]=$($LOAD time "$port" "$api" "$COUNT")
  R[$server.file0]=$($LOAD time "$port" "$file" "$COUNT")
  $LOAD hold "$port" "$TRICKLE" "$IDLE" &
  LOAD_PID=$!
  sleep 4  # all sockets open, every trickler has sent a few bytes
  R[$server.api1]=$($LOAD time "$port" "$api" "$COUNT")
  R[$server.file1]=$($LOAD time "$port" "$file" "$COUNT")
  if [ $server = qv ]; then
    R[qv.threads]=$(status_kib "$QV_PID" Threads)
    R[qv.rss]=$(status_kib "$QV_PID" VmRSS)
  else
    R[ng.threads]=$(ng_sum Threads)
    R[ng.rss]=$(ng_sum VmRSS)
  fi
  R[$server.open]=$(ss -tnH state established "( sport = :$port )" | wc -l)
  kill "$LOAD_PID"; wait "$LOAD_PID" 2>/dev/null || true; LOAD_PID=""
  sleep 1
done

cpu_ticks() {
  local total=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] && total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}
cat >"$WORK/files.lua" <<'EOF'
local prefix = os.getenv("PREFIX") or ""
local n = 0
request = function()
  n = n + 1
  return wrk.format("GET", string.format("%s/f%04d.bin", prefix, n % 1000))
end
EOF
for server in qv ng; do
  if [ $server = qv ]; then port=$QV_PORT; prefix=/f/$TOKEN; pid=$QV_PID; else port=$NG_PORT; prefix=""; pid=$NG_PID; fi
  c0=$(cpu_ticks "$pid")
  out=$(PREFIX=$prefix wrk -t2 -c64 -d"${SECONDS_WRK}s" --latency -s "$WORK/files.lua" "http://127.0.0.1:$port")
  c1=$(cpu_ticks "$pid")
  R[$server.rps]=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  R[$server.p99]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  total=$(awk '/requests in/ {print $1}' <<<"$out")
  R[$server.cpu]=$(python3 -c "print('%.1f' % (($c1 - $c0) / $(getconf CLK_TCK) / $total * 1e6))")
done

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $TRICKLE trickling + $IDLE idle sockets, $COUNT requests per row"
printf '%-44s %18s %18s\n' "" "Quenvale" "nginx"
printf '%-44s %18s %18s\n' "idle RSS, KiB" "${R[qv.idle]}" "${R[ng.idle]}"
printf '%-44s %18s %18s\n' "whoami median / p99 ms, unloaded" "${R[qv.api0]}" "${R[ng.api0]}"
printf '%-44s %18s %18s\n' "whoami median / p99 ms, slow clients" "${R[qv.api1]}" "${R[ng.api1]}"
printf '%-44s %18s %18s\n' "4 KiB file median / p99 ms, unloaded" "${R[qv.file0]}" "${R[ng.file0]}"
printf '%-44s %18s %18s\n' "4 KiB file median / p99 ms, slow clients" "${R[qv.file1]}" "${R[ng.file1]}"
printf '%-44s %18s %18s\n' "open sockets / threads with slow clients" "${R[qv.open]} / ${R[qv.threads]}" "${R[ng.open]} / ${R[ng.threads]}"
printf '%-44s %18s %18s\n' "RSS with slow clients, KiB" "${R[qv.rss]}" "${R[ng.rss]}"
printf '%-44s %18s %18s %8s\n' "4 KiB keep-alive (wrk -c64, 1000 files), req/s" "${R[qv.rps]}" "${R[ng.rps]}" "$(ratio "${R[qv.rps]}" "${R[ng.rps]}")"
printf '%-44s %18s %18s\n' "  p99 latency" "${R[qv.p99]}" "${R[ng.p99]}"
printf '%-44s %18s %18s %8s\n' "  server CPU per request, us" "${R[qv.cpu]}" "${R[ng.cpu]}" "$(ratio "${R[qv.cpu]}" "${R[ng.cpu]}")"
