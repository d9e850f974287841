#!/usr/bin/env bash
# Median latency of /api/list, page 1 of 50, for folders of 1,000, 10,000 and
# 100,000 entries, against the in-process server over HTTP on 127.0.0.1 (one
# keep-alive connection, page cache warm). Goals: under 10, 30 and 300 ms.
# Usage: bench/listing.sh [build folder]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
cmake --build "$BUILD" --target listing_bench >/dev/null
BENCH="$BUILD/bench/listing_bench"

echo "$(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
printf "%-9s %-9s %-11s %-11s %-11s %-7s %s\n" entries requests "median ms" "p90 ms" "min ms" goal verdict
fail=0
for row in "1000 200 10" "10000 100 30" "100000 20 300"; do
  read -r entries requests goal <<<"$row"
  read -r n count median p90 min total < <("$BENCH" "$entries" "$requests")
  verdict=met
  awk -v m="$median" -v g="$goal" 'BEGIN { exit !(m < g) }' || { verdict=missed; fail=1; }
  printf "%-9s %-9s %-11s %-11s %-11s %-7s %s (listed %s)\n" "$n" "$count" "$median" "$p90" "$min" "<$goal" "$verdict" "$total"
done
exit $fail
