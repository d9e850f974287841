#!/usr/bin/env bash
# Browser tests: the real executable serves a temporary data folder with fixture
# shares; node's test runner drives Chromium at desktop and phone widths.
# Screenshots of every page land in "screenshots" beside the executable.
set -euo pipefail
EXE=$(realpath "${1:?path of the quenvale executable}")
E2E=$(cd "$(dirname "$0")/../e2e" && pwd)
[ -x /usr/bin/chromium ] || { echo "chromium missing"; exit 77; }
command -v node >/dev/null || { echo "node missing"; exit 77; }
[ -d "$E2E/node_modules/playwright-core" ] || { echo "run npm install in tests/e2e"; exit 77; }
command -v ffmpeg >/dev/null || { echo "ffmpeg missing (fixture media)"; exit 77; }
command -v heif-enc >/dev/null || { echo "heif-enc missing (libheif-examples, fixture photo)"; exit 77; }

DIR=$(mktemp -d /tmp/qv-e2e-XXXXXX)
PID=
cleanup() {
  if [ -n "$PID" ] && kill -0 "$PID" 2>/dev/null; then
    kill -TERM "$PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$PID" 2>/dev/null || true
  fi
  if [ "${QV_E2E_KEEP:-}" = 1 ]; then echo "kept $DIR"; else rm -rf "$DIR"; fi
}
trap cleanup EXIT

# The data folder is the executable's own folder when writable: run a copy inside DIR.
cp "$EXE" "$DIR/quenvale"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
node "$E2E/setup.mjs" "$DIR" "$PORT"

(cd "$DIR" && exec ./quenvale /service >"$DIR/server.out" 2>&1) &
PID=$!
BASE="http://127.0.0.1:$PORT"
for _ in $(seq 100); do
  if curl -s -o /dev/null "$BASE/_ui/assets/style.css"; then break; fi
  kill -0 "$PID" 2>/dev/null || { echo "server exited:"; cat "$DIR/server.out"; exit 1; }
  sleep 0.2
done
curl -sf -o /dev/null "$BASE/_ui/assets/style.css" || { echo "server did not answer"; cat "$DIR/server.out"; exit 1; }

SHOTS="$(dirname "$EXE")/screenshots"
mkdir -p "$SHOTS"
cd "$E2E"
status=0
QV_BASE="$BASE" QV_DATA="$DIR" QV_SHOTS="$SHOTS" \
  timeout 1100 node --test --test-concurrency=1 --test-timeout=300000 ${QV_E2E_ONLY:-*.test.mjs} || status=$?
[ "$status" = 0 ] || { echo "--- server output"; tail -n 40 "$DIR/server.out"; ls "$DIR"/logs/*.log >/dev/null 2>&1 && tail -n 40 "$DIR"/logs/*.log; }
exit "$status"
