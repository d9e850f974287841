#!/usr/bin/env bash
# Minimising the real program's window under a plain window manager (openbox
# on Xvfb, trayer as the tray host) with minimise-to-tray on: the window is
# withdrawn, not iconified, so no frame stays on screen and the window
# manager no longer lists it; a click on the tray icon brings it back at its
# place and size. Twice, the second time after moving it. Screenshots of the
# screen with the window minimised and restored go to
# build/screenshots/desktop/.
set -euo pipefail
EXE=$(readlink -f "$1")
for tool in Xvfb openbox xdotool trayer xwininfo xprop import python3; do
  command -v "$tool" >/dev/null || exit 77
done
case "$(ldd "$EXE")" in *Qt6Widgets*) ;; *) exit 77 ;; esac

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
fail() {
  echo "FAIL: $*"
  cat "$WORK/err.txt" 2>/dev/null || true
  exit 1
}

cp "$EXE" "$WORK/quenvale"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '{"port": %d, "bind": "127.0.0.1", "upnp": false, "autoDetectPublic": false, "setupDone": true, "minimizeToTray": true}' \
  "$PORT" >"$WORK/config.json"
mkdir -p "$WORK/home" "$WORK/run"
chmod 700 "$WORK/run"
export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" XDG_CONFIG_HOME="$WORK/home/.config"
export XDG_DATA_HOME="$WORK/home/.local/share" QT_QPA_PLATFORM=xcb LANG=C.UTF-8

DISPLAY_NUM=$((90 + RANDOM % 400))
Xvfb ":$DISPLAY_NUM" -screen 0 1360x860x24 -nolisten tcp >/dev/null 2>&1 &
PIDS+=($!)
export DISPLAY=":$DISPLAY_NUM"
for _ in $(seq 50); do xdotool getdisplaygeometry >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
PIDS+=($!)
trayer --edge bottom --align right --widthtype request --height 32 --SetDockType true --transparent false \
  --tint 0x333333 >/dev/null 2>&1 &
PIDS+=($!)
sleep 1

"$WORK/quenvale" >"$WORK/out.txt" 2>"$WORK/err.txt" &
PIDS+=($!)
WIN=""
for _ in $(seq 100); do
  WIN=$(xdotool search --onlyvisible --name '^Quenvale$' 2>/dev/null | head -1 || true)
  [ -n "$WIN" ] && break
  sleep 0.1
done
[ -n "$WIN" ] || fail "the window did not come up"
sleep 1

# The frame openbox put around the window: its ancestor just below the root.
frame_of() {
  local id=$1 parent root
  root=$(xwininfo -root | awk '/Window id:/ {print $4}')
  while :; do
    parent=$(xwininfo -children -id "$id" | awk '/Parent window id:/ {print $4}')
    [ "$parent" = "$root" ] && break
    id=$parent
  done
  echo "$id"
}
map_state() { xwininfo -id "$1" 2>/dev/null | awk '/Map State:/ {print $3}'; }
# WM_STATE as the client sees it: Normal, Iconic, Withdrawn (or no property).
wm_state() { xprop -id "$WIN" WM_STATE 2>/dev/null | awk '/window state:/ {print $3}'; }
listed() { xprop -root _NET_CLIENT_LIST | grep -qi "$(printf '0x%x' "$WIN")"; }
geometry() { xdotool getwindowgeometry "$WIN" | awk '/Position|Geometry/ {print $2}' | tr '\n' ' '; }
wait_for() {
  local what=$1 i
  shift
  for i in $(seq 50); do
    "$@" && return 0
    sleep 0.1
  done
  fail "$what"
}
hidden() { [ "$(map_state "$FRAME")" != IsViewable ] && [ "$(map_state "$WIN")" != IsViewable ]; }
shown() { [ "$(map_state "$WIN")" = IsViewable ] && [ "$(map_state "$(frame_of "$WIN")")" = IsViewable ]; }

read -r SCREEN_W SCREEN_H < <(xdotool getdisplaygeometry)
tray_click() { xdotool mousemove $((SCREEN_W - 12)) $((SCREEN_H - 16)) click 1; }

for round in 1 2; do
  FRAME=$(frame_of "$WIN")
  [ "$FRAME" != "$WIN" ] || fail "openbox did not frame the window"
  BEFORE=$(geometry)
  # As the minimise button of the frame does it: a WM_CHANGE_STATE request.
  xdotool windowminimize "$WIN"
  wait_for "round $round: the frame stays on screen after minimising" hidden
  sleep 0.5
  hidden || fail "round $round: the frame came back by itself"
  state=$(wm_state)
  [ "$state" != Iconic ] || fail "round $round: the window was iconified, not withdrawn"
  ! listed || fail "round $round: the window manager still lists the window"
  [ "$round" = 1 ] && import -window root "$OUT/minimised-to-tray.png"

  tray_click
  wait_for "round $round: the tray did not bring the window back" shown
  sleep 0.5
  [ "$(wm_state)" = Normal ] || fail "round $round: the restored window is $(wm_state)"
  AFTER=$(geometry)
  [ "$AFTER" = "$BEFORE" ] || fail "round $round: the window came back at $AFTER, was at $BEFORE"
  [ "$round" = 1 ] && import -window root "$OUT/restored-from-tray.png"
  # The second round starts from another place.
  xdotool windowmove "$WIN" 120 90
  sleep 0.5
done

kill -0 "${PIDS[3]}" 2>/dev/null || fail "the program ended"
echo "minimise to tray: withdrawn and restored twice"
