#!/usr/bin/env bash
# Resumable uploads against one PUT, same server, same run: SIZE_MB MiB sent
# once with curl -T as a PUT, and once as a tus upload (a POST, then PATCH
# pieces of CHUNK_MB MiB, one curl on one connection). Both rows count from
# the first request to the last answer; the pieces are cut from the file
# beforehand.
# Usage: bench/tus.sh [build folder]   (SIZE_MB, CHUNK_MB, RUNS override;
# QV_EXE: an executable already built, used as it is)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/lib.sh
source "$ROOT/bench/lib.sh"
BUILD=${1:-$ROOT/build-release}
SIZE_MB=${SIZE_MB:-1024}
CHUNK_MB=${CHUNK_MB:-64}
RUNS=${RUNS:-3}
need_tools curl python3 split
if [ -z "${QV_EXE:-}" ]; then
  build_quenvale "$BUILD"
  QV_EXE=$BUILD/quenvale
fi

make_work "${WORK_PARENT:-/var/tmp}/qv-tus-bench-XXXXXX"
mkdir -p "$WORK/in" "$WORK/qv" "$WORK/pieces"
head -c "$((SIZE_MB * 1024 * 1024))" /dev/urandom >"$WORK/in/big.bin"
split -b "${CHUNK_MB}M" -d -a 4 "$WORK/in/big.bin" "$WORK/pieces/p"
cat "$WORK/in/big.bin" "$WORK/pieces/"* >/dev/null

install_quenvale "$QV_EXE"
TOKEN=BenchTusUploadBenchTus
QV_PORT=$(free_port)
write_quenvale_config "$QV_PORT" 200 '"enableUpload": true'
write_quenvale_shares "$TOKEN" "$WORK/qv" \
  '[{"id": "up", "name": "up", "public": true, "rights": "bdu", "level": 1}]' up
start_quenvale
sleep 1
BASE="http://127.0.0.1:$QV_PORT"
BYTES=$((SIZE_MB * 1024 * 1024))
VISITOR="QVVIS=benchvisitor0000000000"

put_once() {  # name
  local code
  code=$(curl -s -o /dev/null -w '%{http_code}' -T "$WORK/in/big.bin" "$BASE/f/$TOKEN/$1")
  [ "$code" = 201 ] || { echo "PUT answered $code"; exit 1; }
}

tus_once() {  # name
  local name64 location offset=0 piece code
  name64=$(printf '%s' "$1" | base64 -w0)
  location=$(curl -s -D - -o /dev/null -X POST -H 'Tus-Resumable: 1.0.0' -H "Upload-Length: $BYTES" \
    -H "Upload-Metadata: filename $name64" -b "$VISITOR" "$BASE/tus/$TOKEN" |
    tr -d '\r' | awk 'tolower($1) == "location:" {print $2}')
  [ -n "$location" ] || { echo "POST gave no Location"; exit 1; }
  # One client, one connection, every piece a request of its own (as a
  # browser sends them); each answer must be 204.
  local args=() first=1
  for piece in "$WORK/pieces/"*; do
    [ $first = 1 ] || args+=(--next)
    first=0
    args+=(-s -o /dev/null -w '%{http_code}\n' -X PATCH -T "$piece" -b "$VISITOR" -H 'Tus-Resumable: 1.0.0'
      -H "Upload-Offset: $offset" -H 'Content-Type: application/offset+octet-stream' "$BASE$location")
    offset=$((offset + $(stat -c %s "$piece")))
  done
  code=$(curl "${args[@]}" | sort -u | tr -d '\n')
  [ "$code" = 204 ] || { echo "PATCH answers: $code"; exit 1; }
}

declare -a PUT TUS
for run in $(seq "$RUNS"); do
  t0=$(now); put_once "put$run.bin"; t1=$(now)
  PUT+=("$(mibs "$SIZE_MB" "$t0" "$t1")")
  t0=$(now); tus_once "tus$run.bin"; t1=$(now)
  TUS+=("$(mibs "$SIZE_MB" "$t0" "$t1")")
  cmp -s "$WORK/in/big.bin" "$WORK/qv/tus$run.bin" || { echo "tus result differs"; exit 1; }
  rm -f "$WORK/qv/put$run.bin" "$WORK/qv/tus$run.bin"
done
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
P=$(median "${PUT[@]}")
T=$(median "${TUS[@]}")
echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $SIZE_MB MiB, pieces of $CHUNK_MB MiB, median of $RUNS"
printf '%-40s %10s\n' "one PUT, MiB/s" "$P  (${PUT[*]})"
printf '%-40s %10s\n' "tus, MiB/s" "$T  (${TUS[*]})"
printf '%-40s %10s\n' "tus / PUT" "$(ratio "$T" "$P")"
