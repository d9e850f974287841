#!/usr/bin/env bash
# Rooms of server/: the transport's private headers (server/http/internal/)
# are included by the transport only, and the transport includes no feature.
# The compiler refuses a private header elsewhere too (QV_HTTP_INTERNAL);
# this also covers files the current configuration does not build.
set -euo pipefail
cd "$(dirname "$0")/.."

fail=0
report() {
  echo "$1: $2" >&2
  fail=1
}

sources() {
  find "$@" -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.cc' -o -name '*.hpp' \) 2>/dev/null
}

outside=$(sources core media net server host ui web tests bench fuzz | grep -v '^server/http/' || true)
for header in server/http/internal/*.h; do
  name=$(basename "$header")
  while IFS= read -r hit; do
    [ -n "$hit" ] && report "transport-private header outside server/http" "$hit"
  done < <(echo "$outside" | xargs -r grep -nE "#\s*include\s*[\"<]([^\">]*/)?${name}[\">]" || true)
done

while IFS= read -r hit; do
  [ -n "$hit" ] && report "server/http includes a feature or the server" "$hit"
done < <(sources server/http | xargs -r grep -nE \
  '#\s*include\s*"server/((access|share|browse|admin)/|[A-Za-z]+\.h")' || true)

exit "$fail"
