#!/usr/bin/env bash
# The switch table against the real executable: letter case, position, table
# order (first one present wins), the /add path rule, the one-shot modes'
# exit code 0 and /service's exit code 1 when the server cannot start. Fake
# systemctl, loginctl and ufw on PATH record their calls; HOME is temporary.
set -euo pipefail
EXE=$(readlink -f "$1")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*"; [ -f "$WORK/out" ] && cat "$WORK/out"; exit 1; }

mkdir -p "$WORK/prog" "$WORK/bin"
cp "$EXE" "$WORK/prog/quenvale"
PROG="$WORK/prog/quenvale"
printf '\xef\xbb\xbf{"port": 12345, "bind": "127.0.0.1", "autoDetectPublic": false, "upnp": false}' \
  >"$WORK/prog/config.json"

# The unit reads as installed while its file exists.
cat >"$WORK/bin/systemctl" <<FAKE
#!/bin/sh
echo "systemctl \$*" >>"$WORK/calls"
if [ "\$2" = show ]; then
  if [ -f "\$HOME/.config/systemd/user/quenvalesvc.service" ]; then
    printf 'LoadState=loaded\nActiveState=inactive\nUnitFileState=enabled\n'
  else
    printf 'LoadState=not-found\nActiveState=inactive\nUnitFileState=\n'
  fi
fi
exit 0
FAKE
for tool in loginctl ufw; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$tool" "$WORK" >"$WORK/bin/$tool"
done
chmod +x "$WORK/bin/"*
export PATH="$WORK/bin:/usr/bin:/bin" HOME="$WORK/home"
# Messages follow the locale: the plain one reads as Russian, whatever the machine's.
unset LC_ALL LC_MESSAGES
export LANG=C.UTF-8
UNIT="$HOME/.config/systemd/user/quenvalesvc.service"

# run EXPECTED-CODE ARGS...: runs the program with a fresh call log.
run() {
  local expected=$1
  shift
  rm -f "$WORK/calls"
  touch "$WORK/calls"
  local code=0
  timeout 60 "$PROG" "$@" >"$WORK/out" 2>&1 || code=$?
  [ "$code" = "$expected" ] || fail "quenvale $* exited $code, expected $expected"
}
called() { grep -qxF "$1" "$WORK/calls" || fail "no call '$1' in: $(cat "$WORK/calls")"; }
not_called() { ! grep -q "$1" "$WORK/calls" || fail "unexpected call '$1' in: $(cat "$WORK/calls")"; }

# /installsvc in any letter case: unit written, enabled, then started.
run 0 /INSTALLSVC
[ -f "$UNIT" ] || fail "no unit written"
grep -qxF "ExecStart=\"$PROG\" /service" "$UNIT" || fail "ExecStart: $(grep ExecStart "$UNIT")"
[ "$(grep -n 'enable quenvalesvc' "$WORK/calls" | cut -d: -f1)" -lt \
  "$(grep -n 'start quenvalesvc' "$WORK/calls" | cut -d: -f1)" ] || fail "start before enable"
called "loginctl enable-linger"

# Table order, not argument order: /installsvc comes before /removesvc.
run 0 /removesvc /installsvc
[ -f "$UNIT" ] || fail "/removesvc won over /installsvc"
not_called disable

run 0 somefile /RemoveSvc
[ ! -f "$UNIT" ] || fail "unit not removed"
called "systemctl --user disable quenvalesvc.service"
# Nothing to remove still ends with 0.
run 0 /removesvc

# /firewall takes the configured port, or the port after it.
run 0 /extractweb /FireWall
called "ufw allow 12345/tcp comment Quenvale Server"
[ ! -d "$WORK/prog/web" ] || fail "/extractweb ran although /firewall comes first"
run 0 /firewall 2222
called "ufw allow 2222/tcp comment Quenvale Server"
rm "$WORK/bin/ufw"
run 0 /firewall
grep -q 'Не найден ни ufw, ни firewall-cmd' "$WORK/out" || fail "no reason printed"
LC_MESSAGES=en_US.UTF-8 run 0 /firewall
grep -q 'Neither ufw nor firewall-cmd was found' "$WORK/out" || fail "no English reason printed"

run 0 /EXTRACTWEB
[ -s "$WORK/prog/web/portal.html" ] || fail "/extractweb unpacked nothing"

# /service comes first of all, and a server that cannot start ends with 1
# (the address is not on this machine).
printf '\xef\xbb\xbf{"port": 12345, "bind": "203.0.113.77", "autoDetectPublic": false, "upnp": false}' \
  >"$WORK/prog/config.json"
run 1 /firewall /Service /installsvc
[ ! -f "$UNIT" ] || fail "/installsvc ran although /service comes first"
not_called ufw

# Help, an addition: prints the switches.
run 0 --help
grep -q '/installsvc' "$WORK/out" || fail "--help lists no switches"
run 0 /tray -H
grep -q '/add <путь>' "$WORK/out" || fail "-H lists no switches"
LANG=en_US.UTF-8 run 0 --help
grep -q '/add <path>' "$WORK/out" || fail "--help is not in the locale's language"
! grep -qP '[\x{0400}-\x{04FF}]' "$WORK/out" || fail "Russian left in the English help"

# The desktop start (the headless build reports what it was asked to do; a
# build with the window opens it instead, which the window's own tests drive).
if [[ "$(ldd "$PROG" 2>/dev/null)" == *libQt6Widgets* ]]; then
  echo "command line: ok (desktop start left to the window's tests in this build)"
  exit 0
fi
desktop() {
  local want=$1
  shift
  run 2 "$@"
  grep -qxF "desktop start: $want" "$WORK/out" || fail "quenvale $*: $(tail -1 "$WORK/out")"
}
desktop "hidden=no add=" /add
desktop "hidden=no add=" some /ADD
desktop "hidden=yes add=/some path" /ADD "/some path"
desktop "hidden=yes add=/p q" x -Add "/p q" /add other
desktop "hidden=yes add=" /tray
desktop "hidden=yes add=/tray" /add /tray
desktop "hidden=no add=" other args
echo "command line: ok"
