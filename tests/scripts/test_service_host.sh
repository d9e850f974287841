#!/usr/bin/env bash
# The service host as the service manager runs it: `quenvale /service` in the
# foreground until SIGTERM. Its entries are read back from the system log (a
# /dev/log socket of the test's own, in a private mount namespace); a scripted
# portal on 127.0.0.1 is synchronised at start and still busy handing out a
# certificate when SIGTERM comes, which must not bring the server back. Then a
# start on a port that is taken ends with the error entry and exit code 1.
set -u
EXE=$(readlink -f "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }

if [ -z "${QV_SVC_PRIVATE:-}" ]; then
  [ "$(id -u)" = 0 ] || skip "a private /dev/log needs root"
  for tool in python3 openssl curl; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done
  unshare -m -n true 2>/dev/null || skip "mount and network namespaces cannot be made here"
  exec unshare -m -n env QV_SVC_PRIVATE=1 bash "$0" "$@"
fi
. "$HERE/service_lib.sh"
ip link set lo up

WORK=$(mktemp -d)
APP="$WORK/app"
PID=""
FAKE_PID=""
HOLDER_PID=""
cleanup() {
  qv_end "$PID" "$FAKE_PID" "$HOLDER_PID" "${QV_SYSLOG_PID:-}"
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in out.txt err.txt syslog portal.log; do echo "--- $f"; cat "$WORK/$f" 2>/dev/null; done
  exit 1
}

qv_private_syslog "$WORK/syslog" || fail "no private /dev/log"
mkdir -p "$APP"
cp "$EXE" "$APP/quenvale"
for name in old new; do
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=files.example.test \
    -keyout "$WORK/$name.key" -out "$WORK/$name.crt" >/dev/null 2>&1 || fail "openssl"
done

# The portal registers at once and takes 3 seconds to hand out a certificate.
python3 - "$WORK" >"$WORK/routes.json" <<'PY'
import json, sys
work = sys.argv[1]
read = lambda name: open(f"{work}/{name}").read()
cert = {"ok": True, "serial": "S2", "cert": read("new.crt"), "key": read("new.key")}
print(json.dumps({"POST /api/quenvale.php": {"status": 200, "body": ""},
                  "GET /api/quenvale.php": {"status": 200, "body": json.dumps(cert), "delay": 3}}))
PY
python3 "$HERE/../fakes/fake_http.py" "$WORK/routes.json" "$WORK/portal.log" >"$WORK/fake.out" &
FAKE_PID=$!
qv_wait_line "$WORK/fake.out" '^PORT [0-9]+' || fail "fake portal did not start"
FAKE_PORT=$(sed -n 's/^PORT //p' "$WORK/fake.out")

printf '\xef\xbb\xbf{"port": 8443, "bind": "127.0.0.1", "tls": true, "certFile": "%s", "keyFile": "%s",
 "publicHost": "files.example.test", "portalUrl": "http://127.0.0.1:%s/", "portalCert": true,
 "portalToken": "tokenAAAAbbbbCCCCddddEEEEffffGGGG", "addressServices": []}' \
  "$WORK/old.crt" "$WORK/old.key" "$FAKE_PORT" >"$APP/config.json"

"$APP/quenvale" /service >"$WORK/out.txt" 2>"$WORK/err.txt" &
PID=$!
qv_wait_line "$WORK/out.txt" '^https://127\.0\.0\.1:8443/$' || fail "no address printed"
curl -sk -o /dev/null -w '%{http_code}' https://127.0.0.1:8443/nothing | grep -qx 404 || fail "not serving"
# The synchronisation at start: registered, and now waiting for the certificate.
qv_wait_line "$WORK/portal.log" '"method": "GET", "path": "/api/quenvale.php\?action=cert' 50 ||
  fail "no certificate request at start"
grep -q '"method": "POST", "path": "/api/quenvale.php?action=register"' "$WORK/portal.log" ||
  fail "no registration at start"

kill -TERM "$PID"
qv_wait_exit "$PID" 150 || fail "still running 15 s after SIGTERM"
PID=""
[ "$QV_EXIT" = 0 ] || fail "exit code $QV_EXIT"

qv_svc_entries "$WORK/syslog" | grep -v '^I Веб-интерфейс развёрнут в ' >"$WORK/entries"
printf '%s\n' "I Quenvale запущен на порту 8443" "I Получен новый сертификат для files.example.test" \
  "I Quenvale остановлен" >"$WORK/expected"
diff -u "$WORK/expected" "$WORK/entries" || fail "system log entries differ"
grep -q 'Quenvale остановлен' "$WORK/err.txt" || fail "entries not echoed on stderr"
# The late certificate was installed, but the stopped server stayed stopped.
cmp -s "$WORK/new.crt" "$APP/cert/server.crt" || fail "certificate of the late synchronisation not installed"
LOG=$(ls "$APP"/logs/server-*.log | tail -1)
[ "$(grep -c 'Сервер запущен на 127.0.0.1:8443 (TLS: да)' "$LOG")" = 1 ] || fail "server started again: $(cat "$LOG")"
tail -n 1 "$LOG" | grep -q 'Сервер остановлен' || fail "log does not end with the stop: $(cat "$LOG")"
[ -f "$APP/stats.json" ] || fail "statistics not saved"

# A port that someone else holds: the error entry, nothing else, exit code 1.
: >"$WORK/syslog"
: >"$WORK/portal.log"
python3 -c 'import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 8443)); s.listen(); print("held", flush=True); time.sleep(60)' >"$WORK/holder.out" &
HOLDER_PID=$!
qv_wait_line "$WORK/holder.out" '^held' 50 || fail "port not held"
"$APP/quenvale" /service >"$WORK/out.txt" 2>"$WORK/err.txt" &
PID=$!
qv_wait_exit "$PID" 100 || fail "a failed start did not end"
PID=""
[ "$QV_EXIT" = 1 ] || fail "exit code $QV_EXIT after a failed start"
qv_svc_entries "$WORK/syslog" >"$WORK/entries"
[ "$(wc -l <"$WORK/entries")" = 1 ] || fail "expected one entry"
grep -q '^E Не удалось запустить сервер: .' "$WORK/entries" || fail "no error entry"
[ -s "$WORK/portal.log" ] && fail "portal contacted after a failed start"
echo "service host: ok"
