#!/usr/bin/env bash
# Damaged data files and wrong settings never crash the real executable: each
# case runs `quenvale /service` in a folder of its own (its data directory)
# and checks the exit code, the message and the copy kept aside. Then
# `quenvale /resetadmin` gives a working password and ends the old sessions.
# Inside a fresh network namespace when possible (a file that falls back to
# the defaults listens on the default port).
set -uo pipefail
EXE=$(readlink -f "$1")
command -v curl >/dev/null || exit 77
command -v python3 >/dev/null || exit 77

. "$(dirname "$0")/server_lib.sh"
qv_own_network "$@"

ROOT=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill -KILL "$PID" 2>/dev/null || true; fi
  rm -rf "$ROOT"
}
trap cleanup EXIT
FAILED=0
fail() {
  echo "FAIL [$CASE]: $*"
  echo "--- stdout"; cat "$W/out.txt" 2>/dev/null
  echo "--- stderr"; cat "$W/err.txt" 2>/dev/null
  FAILED=1
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A fresh folder with the executable; $1 = config.json text ("" for none).
setup() {
  CASE=$1
  W="$ROOT/$CASE"
  mkdir -p "$W"
  cp "$EXE" "$W/quenvale"
  PORT=$(free_port)
  GOOD_CONFIG=$(printf '{"port": %d, "bind": "127.0.0.1", "autoDetectPublic": false}' "$PORT")
}

# Starts the service; true when it printed its address within 10 s.
start() {
  "$W/quenvale" /service >"$W/out.txt" 2>"$W/err.txt" &
  PID=$!
  for _ in $(seq 100); do
    grep -q '^http' "$W/out.txt" 2>/dev/null && return 0
    kill -0 "$PID" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# Stops it with SIGTERM; the exit code lands in EXIT_CODE.
stop() {
  kill -TERM "$PID" 2>/dev/null
  EXIT_CODE=0
  wait "$PID" || EXIT_CODE=$?
  PID=""
}

# Runs it to its end (at most 10 s); the exit code lands in EXIT_CODE.
run_to_end() {
  timeout 10 "$W/quenvale" /service >"$W/out.txt" 2>"$W/err.txt"
  EXIT_CODE=$?
}

expect_bad_copy() {
  ls "$W/$1".bad-* >/dev/null 2>&1 || fail "no copy of $1 kept aside"
}

# --- shares.json: deep nesting, garbage, a wrong type. The server runs on,
# names the file and the fault, keeps a copy, and serves.
for kind in deep garbage wrongtype; do
  setup "shares-$kind"
  printf '%s' "$GOOD_CONFIG" >"$W/config.json"
  case $kind in
    deep) python3 -c 'import sys; sys.stdout.write("{\"groups\": " + "["*100000 + "]"*100000 + "}")' >"$W/shares.json" ;;
    garbage) printf '{"groups": [}, nonsense' >"$W/shares.json" ;;
    wrongtype) printf '{"shares": [{"token": "abc", "kind": "folder"}]}' >"$W/shares.json" ;;
  esac
  cp "$W/shares.json" "$W/original.json"
  start || fail "did not start"
  STATUS=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/api/portal/list")
  [ "$STATUS" = 200 ] || fail "share list answered $STATUS"
  STATUS=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/s/abc")
  [ "$STATUS" = 404 ] || [ "$STATUS" = 403 ] || [ "$STATUS" = 200 ] || fail "share link answered $STATUS"
  kill -0 "$PID" 2>/dev/null || fail "the process died"
  stop
  [ "$EXIT_CODE" = 0 ] || fail "exit code $EXIT_CODE"
  grep -q "shares.json" "$W/err.txt" || fail "stderr does not name shares.json"
  case $kind in
    deep) grep -q "вложенность" "$W/err.txt" || fail "no word of the nesting" ;;
    garbage) grep -q "строка 1, столбец" "$W/err.txt" || fail "no line and column" ;;
    wrongtype) grep -q '"kind"' "$W/err.txt" || fail "the wrong member is not named" ;;
  esac
  expect_bad_copy shares.json
  cmp -s "$W/original.json" "$(ls "$W"/shares.json.bad-* | head -1)" || fail "the copy differs from the file"
  grep -rq "shares.json" "$W/logs" || fail "the log does not name shares.json"
done

# --- config.json with a trailing comma: defaults, the file kept and copied aside.
setup "config-comma"
printf '{"port": %d, "bind": "127.0.0.1", "autoDetectPublic": false,}' "$PORT" >"$W/config.json"
cp "$W/config.json" "$W/original.json"
if [ -n "${QV_TEST_NETNS:-}" ]; then
  start || fail "did not start on the defaults"
  stop
  [ "$EXIT_CODE" = 0 ] || fail "exit code $EXIT_CODE"
else
  # Shared network: the default port may be taken; either way no abort.
  run_to_end
  [ "$EXIT_CODE" = 0 ] || [ "$EXIT_CODE" = 1 ] || [ "$EXIT_CODE" = 124 ] || fail "exit code $EXIT_CODE"
fi
grep -q "config.json" "$W/err.txt" || fail "stderr does not name config.json"
grep -q "строка 1, столбец" "$W/err.txt" || fail "no line and column"
expect_bad_copy config.json
cmp -s "$W/original.json" "$(ls "$W"/config.json.bad-* | head -1)" || fail "the copy differs from the file"

# --- config.json with a text where a number belongs: exit 1 with the member named, no abort.
setup "config-wrongtype"
printf '{"port": "8444x", "bind": "127.0.0.1", "autoDetectPublic": false}' >"$W/config.json"
run_to_end
[ "$EXIT_CODE" = 1 ] || fail "exit code $EXIT_CODE, expected 1"
grep -q '"port"' "$W/err.txt" || fail "the member is not named"
grep -q "config.json" "$W/err.txt" || fail "the file is not named"
grep -rq '"port"' "$W/logs" || fail "the log does not name the member"

# --- config.json written by hand without administrator: made as on the first start.
setup "config-noadmin"
printf '%s' "$GOOD_CONFIG" >"$W/config.json"
start || fail "did not start"
stop
grep -q '^Пароль: .\+' "$W/out.txt" || fail "no password printed"
grep -q 'Пароль: ' "$W/admin-password.txt" 2>/dev/null || fail "no admin-password.txt"
grep -q '"adminHash": "[0-9a-f]\{64\}"' "$W/config.json" || fail "no hash saved"
grep -q '"port": '"$PORT" "$W/config.json" || fail "the owner's port was lost"

# --- the port is taken: the message names it, exit 1.
setup "port-in-use"
python3 -u -c 'import socket,time; s=socket.socket(); s.bind(("127.0.0.1",0)); s.listen(); print(s.getsockname()[1]); time.sleep(20)' >"$W/holder.txt" &
HOLDER=$!
for _ in $(seq 50); do [ -s "$W/holder.txt" ] && break; sleep 0.1; done
PORT=$(cat "$W/holder.txt")
printf '{"port": %d, "bind": "127.0.0.1", "autoDetectPublic": false}' "$PORT" >"$W/config.json"
run_to_end
kill "$HOLDER" 2>/dev/null
[ "$EXIT_CODE" = 1 ] || fail "exit code $EXIT_CODE, expected 1"
grep -qE "[Пп]орт $PORT" "$W/err.txt" || fail "the port is not named"

# --- stale side files of an interrupted save go at start; kept copies stay.
setup "side-files"
printf '%s' "$GOOD_CONFIG" >"$W/config.json"
touch -d '-2 minutes' "$W/config.json.{0F8FAD5B-D9CB-469F-A165-70867728950E}.tmp" "$W/shares.json.tmp"
touch "$W/shares.json.fresh.tmp" "$W/config.json.bad-20260101-000000"
touch -d '-2 minutes' "$W/config.json.bad-20260101-000000"
start || fail "did not start"
stop
[ ! -e "$W/shares.json.tmp" ] || fail "an old side file stayed"
ls "$W"/config.json.\{* >/dev/null 2>&1 && fail "an old config side file stayed"
[ -e "$W/shares.json.fresh.tmp" ] || fail "a fresh side file was removed"
[ -e "$W/config.json.bad-20260101-000000" ] || fail "a kept copy was removed"
grep -q $'\r$' "$W/stats.json" || fail "stats.json lines do not end in CR LF"

# --- /resetadmin: a new working password; old administrator sessions end.
setup "resetadmin"
printf '%s' "$GOOD_CONFIG" >"$W/config.json"
start || fail "did not start"
OLD=$(sed -n 's/^Пароль: //p' "$W/out.txt")
URL="http://127.0.0.1:$PORT"
login() { curl -s -o /dev/null -w '%{http_code}' -c "$2" -b "$2" -H 'Content-Type: application/json' \
  -d "{\"user\":\"admin\",\"password\":\"$1\"}" "$URL/admin/api/login"; }
[ "$(login "$OLD" "$W/old.cookies")" = 200 ] || fail "the first password does not work"
[ "$(curl -s -o /dev/null -w '%{http_code}' -b "$W/old.cookies" "$URL/admin/api/settings")" = 200 ] ||
  fail "the first session does not work"
"$W/quenvale" /resetadmin >"$W/reset.txt" 2>&1 || fail "/resetadmin failed"
NEW=$(sed -n 's/^Пароль: //p' "$W/reset.txt")
[ -n "$NEW" ] && [ "$NEW" != "$OLD" ] || fail "no new password printed"
grep -q "Пароль: $NEW" "$W/admin-password.txt" || fail "admin-password.txt not rewritten"
[ "$(curl -s -o /dev/null -w '%{http_code}' -b "$W/old.cookies" "$URL/admin/api/settings")" = 401 ] ||
  fail "the old session still works"
[ "$(login "$NEW" "$W/new.cookies")" = 200 ] || fail "the new password does not work"
[ "$(login "$OLD" "$W/old2.cookies")" = 403 ] || fail "the old password still works"
stop

exit $FAILED
