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
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build-release}
TRICKLE=${TRICKLE:-2000}
IDLE=${IDLE:-1000}
COUNT=${COUNT:-200}
# SECONDS is also bash's own clock (0 at start unless given): 0 means the default.
SECONDS_WRK=$SECONDS
[ "$SECONDS_WRK" -gt 0 ] || SECONDS_WRK=5
need_tools nginx wrk curl python3
build_quenvale "$BUILD"
ulimit -n "$(ulimit -Hn)"

make_work
LOAD="python3 $ROOT/bench/front_load.py"

mkdir -p "$WORK/files/api"
for i in $(seq 0 999); do head -c 4096 /dev/urandom >"$WORK/files/f$(printf %04d "$i").bin"; done
echo '{"ok":true}' >"$WORK/files/api/whoami"
cat "$WORK/files/"*.bin >/dev/null

start_nginx root="$WORK/files" workers=2 connections=8192 \
  main='worker_rlimit_nofile 20000;' http="$NGINX_FILE_SERVING"

install_quenvale "$BUILD/quenvale"
TOKEN=BenchBenchBenchBenchBe
QV_PORT=$(free_port)
write_quenvale_config "$QV_PORT" 200
write_quenvale_shares "$TOKEN" "$WORK/files"
start_quenvale
sleep 1

# nginx: its worker processes together; Quenvale: the one process.
ng_sum() { local t=0 p; for p in $(pgrep -P "$NG_PID"); do t=$((t + $(proc_status "$p" "$1"))); done; echo "$t"; }
declare -A R
R[qv.idle]=$(proc_status "$QV_PID" VmRSS)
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
    R[qv.threads]=$(proc_status "$QV_PID" Threads)
    R[qv.rss]=$(proc_status "$QV_PID" VmRSS)
  else
    R[ng.threads]=$(ng_sum Threads)
    R[ng.rss]=$(ng_sum VmRSS)
  fi
  R[$server.open]=$(ss -tnH state established "( sport = :$port )" | wc -l)
  stop_helper "$LOAD_PID"
  sleep 1
done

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
