#!/usr/bin/env bash
# Runs the real executable with /service in a folder of its own (its data
# directory), speaks HTTP to it with curl and stops it with SIGTERM.
# Inside a fresh network namespace when possible, so the default port of a
# first start cannot collide with anything.
set -euo pipefail
EXE=$(readlink -f "$1")
command -v curl >/dev/null || exit 77

. "$(dirname "$0")/server_lib.sh"
qv_own_network "$@"

WORK=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill -KILL "$PID" 2>/dev/null || true; fi
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- stdout"; cat "$WORK/out.txt"; echo "--- stderr"; cat "$WORK/err.txt"; exit 1; }

cp "$EXE" "$WORK/quenvale"
FIRST_START=1
if [ -z "${QV_TEST_NETNS:-}" ]; then
  # Shared network: a free port of our own instead of the default one.
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf '\xef\xbb\xbf{"port": %d, "bind": "127.0.0.1"}' "$PORT" >"$WORK/config.json"
  FIRST_START=0
fi

"$WORK/quenvale" /service >"$WORK/out.txt" 2>"$WORK/err.txt" &
PID=$!
for _ in $(seq 100); do
  grep -q '^http' "$WORK/out.txt" 2>/dev/null && break
  kill -0 "$PID" 2>/dev/null || fail "the service host ended early"
  sleep 0.1
done
URL=$(grep -m1 '^http' "$WORK/out.txt") || fail "no address printed"
case "$URL" in http://127.0.0.1:*/) ;; *) fail "unexpected address $URL" ;; esac

if [ "$FIRST_START" = 1 ]; then
  grep -q '^Логин: admin$' "$WORK/out.txt" || fail "no login printed"
  grep -q '^Пароль: .\+' "$WORK/out.txt" || fail "no password printed"
  [ -f "$WORK/admin-password.txt" ] || fail "no admin-password.txt"
fi

STATUS=$(curl -s -o "$WORK/body" -D "$WORK/headers" -w '%{http_code}' "$URL")
EXPECTED=500
[ -f "$WORK/web/portal.html" ] && EXPECTED=200
[ "$STATUS" = "$EXPECTED" ] || fail "GET / answered $STATUS, expected $EXPECTED"
grep -qi '^X-Quenvale-Build: 1.0.0.17' "$WORK/headers" || fail "common headers missing"
grep -qi '^Server: Quenvale' "$WORK/headers" || fail "Server header missing"

STATUS=$(curl -s -o "$WORK/body" -w '%{http_code}' "${URL}nothing")
[ "$STATUS" = 404 ] || fail "GET /nothing answered $STATUS"
[ "$(cat "$WORK/body")" = "Не найдено" ] || fail "404 body: $(cat "$WORK/body")"
# Several requests over one connection.
curl -s -o /dev/null -o /dev/null -w '%{num_connects}\n' "${URL}a" "${URL}b" >"$WORK/connects"
[ "$(paste -sd, "$WORK/connects")" = "1,0" ] || fail "keep-alive not used: $(paste -sd, "$WORK/connects")"

kill -TERM "$PID"
for _ in $(seq 100); do
  kill -0 "$PID" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$PID" 2>/dev/null && fail "still running 10 s after SIGTERM"
CODE=0
wait "$PID" || CODE=$?
PID=""
[ "$CODE" = 0 ] || fail "exit code $CODE"

LOG="$WORK/logs/server-$(date +%Y-%m-%d).log"
[ -f "$LOG" ] || LOG=$(ls "$WORK"/logs/server-*.log | tail -1)
grep -q 'Сервер запущен на 0.0.0.0:[0-9]* (TLS: нет)'$'\r''$' "$LOG" ||
  grep -q 'Сервер запущен на 127.0.0.1:[0-9]* (TLS: нет)'$'\r''$' "$LOG" || fail "start line missing in $LOG"
grep -q '^[0-2][0-9]:[0-5][0-9]:[0-5][0-9] Сервер остановлен'$'\r''$' "$LOG" || fail "stop line missing"
grep -q 'Quenvale остановлен' "$WORK/err.txt" || fail "service stop line missing"
grep -q 'Сервер остановлен' "$WORK/err.txt" || fail "log lines not on stderr"
[ -f "$WORK/stats.json" ] || fail "statistics not saved"
echo "service run: ok"
