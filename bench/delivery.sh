#!/usr/bin/env bash
# File delivery: the real executable (Release) against nginx (sendfile on) on
# the same files, both on 127.0.0.1, in one run.
#   single      - one 1 GiB download (curl), MiB/s;
#   16 / 64     - that many concurrent 64 MiB downloads, total MiB/s;
#   keep-alive  - requests per second for a 4 KiB file (wrk, 16 connections);
#   CPU / GiB   - server CPU seconds (user + system, all its processes) per GiB
#                 sent during the three throughput rows;
#   memory      - Quenvale's peak resident set after a 64 MiB and after a 1 GiB
#                 download (it must not grow with the file);
#   limits      - Quenvale with SpeedLimitKBps (4 downloads at once) and with
#                 SpeedLimitPerConnKBps (one download): measured against configured.
# Usage: bench/delivery.sh [release build folder]   (RUNS overrides the repeats)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build-release}
RUNS=${RUNS:-5}
need_tools nginx wrk curl python3
build_quenvale "$BUILD"
make_work

# --- files (random content, warm in the page cache)
mkdir -p "$WORK/files"
head -c $((1024 * 1024 * 1024)) /dev/urandom >"$WORK/files/big.bin"
head -c $((64 * 1024 * 1024)) /dev/urandom >"$WORK/files/mid.bin"
head -c 4096 /dev/urandom >"$WORK/files/small.bin"
cat "$WORK/files/"* >/dev/null

start_nginx root="$WORK/files" workers=auto http="$NGINX_FILE_SERVING"

install_quenvale "$BUILD/quenvale"
TOKEN=BenchBenchBenchBenchBe
QV_PORT=$(free_port)
limits() {  # global KiB/s, per-transfer KiB/s
  write_quenvale_config "$QV_PORT" 0 "\"speedLimitKBps\": $1, \"speedLimitPerConnKBps\": $2"
}
limits 0 0
write_quenvale_shares "$TOKEN" "$WORK/files"
start_quenvale

QV_URL="http://127.0.0.1:$QV_PORT/f/$TOKEN"
NG_URL="http://127.0.0.1:$NG_PORT"
TICKS=$(getconf CLK_TCK)

# Runs N parallel downloads of URL; prints total MiB/s.
parallel_rate() {
  local n=$1 url=$2 start end
  start=$(now)
  for _ in $(seq "$n"); do curl -s -o /dev/null "$url" & done
  wait
  end=$(now)
  python3 -c "print('%.1f' % ($n * $3 / 1048576 / ($end - $start)))"
}
single_rate() {
  curl -s -o /dev/null -w '%{speed_download}\n' "$1" | python3 -c 'import sys; print("%.1f" % (float(sys.stdin.read()) / 1048576))'
}

# The machine may be shared: the two servers take turns within every round,
# so a change of background load hits both alike. Best of the rounds.
declare -A R C
for server in qv ng; do C[$server]=0; R[$server.single]=0; R[$server.p16]=0; R[$server.p64]=0; done
for _ in $(seq "$RUNS"); do
  for server in qv ng; do
    if [ $server = qv ]; then base=$QV_URL; pid=$QV_PID; else base=$NG_URL; pid=$NG_PID; fi
    c0=$(cpu_ticks "$pid")
    R[$server.single]=$(max "${R[$server.single]}" "$(single_rate "$base/big.bin")")
    R[$server.p16]=$(max "${R[$server.p16]}" "$(parallel_rate 16 "$base/mid.bin" $((64 * 1048576)))")
    R[$server.p64]=$(max "${R[$server.p64]}" "$(parallel_rate 64 "$base/mid.bin" $((64 * 1048576)))")
    c1=$(cpu_ticks "$pid")
    C[$server]=$((C[$server] + c1 - c0))
  done
done
gib=$(python3 -c "print($RUNS * (1 + 80 * 64 / 1024))")
for server in qv ng; do
  R[$server.cpu]=$(python3 -c "print('%.3f' % (${C[$server]} / $TICKS / $gib))")
done
R[qv.rps]=$(wrk -t2 -c16 -d5s "$QV_URL/small.bin" | awk '/Requests\/sec/ {print $2}')
R[ng.rps]=$(wrk -t2 -c16 -d5s "$NG_URL/small.bin" | awk '/Requests\/sec/ {print $2}')

# Memory: a fresh server, one 64 MiB then one 1 GiB download.
stop_quenvale
start_quenvale
curl -s -o /dev/null "$QV_URL/mid.bin"
HWM_MID=$(proc_status "$QV_PID" VmHWM)
curl -s -o /dev/null "$QV_URL/big.bin"
HWM_BIG=$(proc_status "$QV_PID" VmHWM)

# Limits: global 40 MiB/s shared by 4 downloads of 64 MiB; 8 MiB/s for one transfer.
stop_quenvale
limits 40960 0
start_quenvale
GLOBAL=$(parallel_rate 4 "$QV_URL/mid.bin" $((64 * 1048576)))
stop_quenvale
limits 0 8192
start_quenvale
PERCONN=$(curl -s -o /dev/null -r 0-33554431 -w '%{speed_download}\n' "$QV_URL/mid.bin" |
  python3 -c 'import sys; print("%.1f" % (float(sys.stdin.read()) / 1048576))')

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); best of $RUNS alternating rounds"
printf '%-34s %12s %12s %8s\n' "" "Quenvale" "nginx" "ratio"
printf '%-34s %12s %12s %8s\n' "one 1 GiB download, MiB/s" "${R[qv.single]}" "${R[ng.single]}" "$(ratio "${R[qv.single]}" "${R[ng.single]}")"
printf '%-34s %12s %12s %8s\n' "16 x 64 MiB at once, MiB/s" "${R[qv.p16]}" "${R[ng.p16]}" "$(ratio "${R[qv.p16]}" "${R[ng.p16]}")"
printf '%-34s %12s %12s %8s\n' "64 x 64 MiB at once, MiB/s" "${R[qv.p64]}" "${R[ng.p64]}" "$(ratio "${R[qv.p64]}" "${R[ng.p64]}")"
printf '%-34s %12s %12s %8s\n' "4 KiB keep-alive (wrk -c16), req/s" "${R[qv.rps]}" "${R[ng.rps]}" "$(ratio "${R[qv.rps]}" "${R[ng.rps]}")"
printf '%-34s %12s %12s %8s\n' "server CPU s per GiB" "${R[qv.cpu]}" "${R[ng.cpu]}" "$(ratio "${R[qv.cpu]}" "${R[ng.cpu]}")"
printf '%-34s %12s\n' "peak RSS after 64 MiB, KiB" "$HWM_MID"
printf '%-34s %12s\n' "peak RSS after 1 GiB, KiB" "$HWM_BIG"
printf '%-34s %12s %12s %8s\n' "global limit 40 MiB/s, 4 at once" "$GLOBAL" "40.0" "$(ratio "$GLOBAL" 40)"
printf '%-34s %12s %12s %8s\n' "per-transfer limit 8 MiB/s" "$PERCONN" "8.0" "$(ratio "$PERCONN" 8)"
