#!/usr/bin/env bash
# A first start on a fresh data directory under Xvfb: the first-run dialog
# comes up, its plan is confirmed and carried out (file-manager menu,
# autostart, the user service, the firewall rule and the portal listing, the
# system tools being fakes on PATH and the portal a scripted one), and the
# main window follows with the server answering. Once in Russian (ru_RU) and
# once in English (en_US): screenshots of the dialog, the plan, the results
# and the window go to build/screenshots/desktop/ as <name>-<language>.png.
set -euo pipefail
EXE=$(readlink -f "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
for tool in Xvfb openbox xdotool import curl python3; do command -v "$tool" >/dev/null || exit 77; done
case "$(ldd "$EXE")" in *Qt6Widgets*) ;; *) exit 77 ;; esac

if [ -z "${QV_SHOT_LANG:-}" ]; then
  for lang in ru en; do QV_SHOT_LANG=$lang bash "$0" "$@" || exit $?; done
  exit 0
fi
{
  case "$QV_SHOT_LANG" in
    ru) export LANG=ru_RU.UTF-8 ;;
    *) export LANG=en_US.UTF-8 ;;
  esac
  unset LC_ALL LC_MESSAGES
  export LC_CTYPE=C.UTF-8
} 2>/dev/null
if [ "$QV_SHOT_LANG" = ru ]; then
  TITLE_SETUP='Quenvale — первый запуск' MENU_ENTRY='Поделиться через Quenvale'
else
  TITLE_SETUP='Quenvale: first start' MENU_ENTRY='Share with Quenvale'
fi
echo "== $LANG"

OUT=${QV_SCREENSHOTS:-$(dirname "$EXE")/screenshots/desktop}
mkdir -p "$OUT"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; cat "$WORK/err.txt" 2>/dev/null || true; exit 1; }

# The scripted portal.
echo '{"POST /api/quenvale.php": {"status": 200, "reason": "OK", "body": "{}"}}' >"$WORK/routes.json"
: >"$WORK/portal.jsonl"
python3 "$HERE/../fakes/fake_http.py" "$WORK/routes.json" "$WORK/portal.jsonl" >"$WORK/portal.port" &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/portal.port" ] && break; sleep 0.1; done
PORTAL=$(head -1 "$WORK/portal.port" | tr -dc 0-9)
[ -n "$PORTAL" ] || fail "the scripted portal did not start"

# Fake system tools: each logs its call and succeeds.
mkdir -p "$WORK/bin"
for tool in systemctl loginctl ufw pkexec; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls.log"\nexit 0\n' "$tool" "$WORK" >"$WORK/bin/$tool"
  chmod +x "$WORK/bin/$tool"
done

# A fresh data directory: nothing but keeping the program on loopback and off the network.
cp "$EXE" "$WORK/quenvale"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '{"port": %d, "bind": "127.0.0.1", "upnp": false, "autoDetectPublic": false, "addressServices": [], "defaultPortalUrl": "http://127.0.0.1:%d"}' \
  "$PORT" "$PORTAL" >"$WORK/config.json"
mkdir -p "$WORK/home" "$WORK/run"
chmod 700 "$WORK/run"
export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" XDG_CONFIG_HOME="$WORK/home/.config"
export XDG_DATA_HOME="$WORK/home/.local/share" QT_QPA_PLATFORM=xcb PATH="$WORK/bin:$PATH"

DISPLAY_NUM=$((90 + RANDOM % 400))
Xvfb ":$DISPLAY_NUM" -screen 0 1360x860x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
export DISPLAY=":$DISPLAY_NUM"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
PIDS+=($!)
sleep 1

# Names are compared here, as xdotool's own pattern misses non-Latin titles.
find_window() {
  local found="" id
  for _ in $(seq 100); do
    for id in $(xdotool search --onlyvisible --name . 2>/dev/null || true); do
      # Qt adds the program's name to a title that has it already.
      case "$(xdotool getwindowname "$id" 2>/dev/null)" in "$1" | "$1 — Quenvale") found=$id ;; esac
    done
    [ -n "$found" ] && break
    sleep 0.1
  done
  echo "$found"
}

"$WORK/quenvale" >"$WORK/out.txt" 2>"$WORK/err.txt" &
APP=$!
PIDS+=($APP)
SETUP=$(find_window "$TITLE_SETUP")
[ -n "$SETUP" ] || fail "the first-run dialog did not come up"
grep -q '"setupDone": true' "$WORK/config.json" && fail "setup marked done before it was applied"
sleep 0.8
import -window "$SETUP" "$OUT/firstrun-dialog-$QV_SHOT_LANG.png"

# "Применить и запустить": its right edge is at 418, its row at 408..442.
xdotool mousemove --window "$SETUP" 350 425 click 1
sleep 1
import -window root "$OUT/firstrun-plan-$QV_SHOT_LANG.png"
xdotool key Return  # Yes
for _ in $(seq 100); do grep -q '"setupDone": true' "$WORK/config.json" && break; sleep 0.1; done
grep -q '"setupDone": true' "$WORK/config.json" || fail "setup was not marked done"
sleep 1
import -window root "$OUT/firstrun-results-$QV_SHOT_LANG.png"
xdotool key Return  # the results box

MAIN=$(find_window Quenvale)
[ -n "$MAIN" ] || fail "the main window did not come up"
sleep 1.5
import -window "$MAIN" "$OUT/firstrun-main-$QV_SHOT_LANG.png"

# The server answers, and the chosen integrations are in place.
curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/" | grep -Eq '^(200|302)$' || fail "the server does not answer"
[ -f "$XDG_DATA_HOME/nautilus/scripts/$MENU_ENTRY" ] || fail "no file-manager entry"
grep -q -- '/tray' "$XDG_CONFIG_HOME/autostart/quenvale-tray.desktop" || fail "no autostart entry"
# The desktop entries speak both languages whatever the owner's.
grep -q '^Name\[ru\]=Поделиться через Quenvale$' "$XDG_DATA_HOME/kio/servicemenus/quenvale-share.desktop" ||
  fail "the service menu has no Russian name"
grep -q '^Comment=Quenvale file server' "$XDG_CONFIG_HOME/autostart/quenvale-tray.desktop" ||
  fail "the autostart entry has no English comment"
grep -q -- "$WORK/quenvale" "$XDG_CONFIG_HOME/systemd/user/quenvalesvc.service" || fail "no service unit"
grep -q 'systemctl --user enable quenvalesvc.service' "$WORK/calls.log" || fail "the service was not enabled"
grep -q 'loginctl enable-linger' "$WORK/calls.log" || fail "lingering was not asked for"
if [ "$(id -u)" = 0 ]; then
  grep -q "ufw allow $PORT" "$WORK/calls.log" || fail "no firewall rule"
else
  for _ in $(seq 50); do grep -q "pkexec" "$WORK/calls.log" && break; sleep 0.1; done
  grep -q "pkexec $WORK/quenvale /firewall $PORT" "$WORK/calls.log" || fail "no privileged firewall run"
fi
for _ in $(seq 100); do grep -q 'action=register' "$WORK/portal.jsonl" && break; sleep 0.1; done
grep -q 'action=register' "$WORK/portal.jsonl" || fail "the portal heard nothing"
grep -q '"portalUrl": "http://127.0.0.1' "$WORK/config.json" || fail "the portal was not switched on"

kill -0 "$APP" 2>/dev/null || fail "the program ended"
echo "screenshots in $OUT"
