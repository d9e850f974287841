#!/usr/bin/env bash
# Runs the real desktop program under Xvfb with a window manager and a tray
# host, publishes a folder and a file by /add (the second through a second
# instance), and writes screenshots of the window, its tabs, a hot and a
# pressed button (and the same once the pointer left it, still held: white
# again), a ticked and a missing-file row, the tray menu, the notification
# and the share card, groups and portal dialogs to
# build/screenshots/desktop/, once in Russian (ru_RU) and once in English
# (en_US), each picture named <name>-<language>.png.
set -euo pipefail
EXE=$(readlink -f "$1")
for tool in Xvfb openbox xdotool trayer import; do command -v "$tool" >/dev/null || exit 77; done
case "$(ldd "$EXE")" in *Qt6Widgets*) ;; *) exit 77 ;; esac

# One run per language, each with its own display and data.
if [ -z "${QV_SHOT_LANG:-}" ]; then
  for lang in ru en; do QV_SHOT_LANG=$lang bash "$0" "$@" || exit $?; done
  exit 0
fi
# The language comes from LANG; the character set stays UTF-8 without the
# locale installed (the shell's own complaint about that is dropped).
{
  case "$QV_SHOT_LANG" in
    ru) export LANG=ru_RU.UTF-8 ;;
    *) export LANG=en_US.UTF-8 ;;
  esac
  unset LC_ALL LC_MESSAGES
  export LC_CTYPE=C.UTF-8
} 2>/dev/null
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

cp "$EXE" "$WORK/quenvale"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '{"port": %d, "bind": "127.0.0.1", "upnp": false, "autoDetectPublic": false, "setupDone": true, "minimizeToTray": true, "defaultLinkKind": 3}' \
  "$PORT" >"$WORK/config.json"
mkdir -p "$WORK/home" "$WORK/run" "$WORK/Фотографии с дачи" "$WORK/docs"
chmod 700 "$WORK/run"
head -c 300000 /dev/urandom >"$WORK/Фотографии с дачи/IMG_0001.jpg"
echo "отчёт" >"$WORK/docs/Отчёт за квартал.txt"
echo "temp" >"$WORK/docs/черновик.txt"
export HOME="$WORK/home" XDG_RUNTIME_DIR="$WORK/run" XDG_CONFIG_HOME="$WORK/home/.config"
export XDG_DATA_HOME="$WORK/home/.local/share" QT_QPA_PLATFORM=xcb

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

shot_root() { import -window root "$OUT/$1-$QV_SHOT_LANG.png"; }
shot_win() { import -window "$WIN" "$OUT/$1-$QV_SHOT_LANG.png"; }
# A modal dialog the last click opened: its picture, then Escape closes it.
# Dialogs carry the program's name after their title, the main window not;
# names are compared here, as xdotool's own pattern misses non-Latin titles.
shot_dialog() {
  local dialog="" id
  for _ in $(seq 50); do
    for id in $(xdotool search --onlyvisible --name . 2>/dev/null || true); do
      [ "$(xdotool getwindowname "$id")" = "$2 — Quenvale" ] && dialog=$id
    done
    [ -n "$dialog" ] && break
    sleep 0.1
  done
  [ -n "$dialog" ] || fail "the dialog $1 ($2) did not come up"
  sleep 0.6
  import -window "$dialog" "$OUT/$1-$QV_SHOT_LANG.png"
  xdotool windowactivate --sync "$dialog" 2>/dev/null || true
  xdotool key Escape
  sleep 0.5
}
if [ "$QV_SHOT_LANG" = ru ]; then
  TITLE_CARD='Свойства ресурса' TITLE_GROUPS='Группы доступа' TITLE_PORTAL='Центральный портал'
else
  TITLE_CARD='Share properties' TITLE_GROUPS='Access groups' TITLE_PORTAL='Central portal'
fi
click_at() { xdotool mousemove --window "$WIN" "$1" "$2" click "${3:-1}"; sleep 0.6; }

# First start hidden in the tray, publishing the folder.
"$WORK/quenvale" /add "$WORK/Фотографии с дачи" >"$WORK/out.txt" 2>"$WORK/err.txt" &
PIDS+=($!)
for _ in $(seq 100); do grep -q "Фотографии" "$WORK/shares.json" 2>/dev/null && break; sleep 0.1; done
grep -q "Фотографии" "$WORK/shares.json" || fail "the folder was not published"
sleep 1
shot_root notification

# The second instance hands over a file and a folder.
"$WORK/quenvale" /add "$WORK/docs/черновик.txt" || fail "second instance"
"$WORK/quenvale" /add "$WORK/docs/Отчёт за квартал.txt" || fail "second instance"
"$WORK/quenvale" /add "$WORK/docs" || fail "second instance"
grep -q "черновик" "$WORK/shares.json" || fail "the hand-over was not published"
rm "$WORK/docs/черновик.txt"

# The tray icon's menu: the only icon, at the right end of the tray at the bottom.
read -r SCREEN_W SCREEN_H < <(xdotool getdisplaygeometry)
xdotool mousemove $((SCREEN_W - 12)) $((SCREEN_H - 16)) click 3
sleep 0.8
shot_root tray-menu
xdotool key Escape
sleep 0.3

# A second instance without a path brings the window up.
"$WORK/quenvale" || fail "restore request"
for _ in $(seq 50); do WIN=$(xdotool search --onlyvisible --name '^Quenvale$' | head -1 || true); [ -n "$WIN" ] && break; sleep 0.1; done
[ -n "$WIN" ] || fail "the window did not come up"
sleep 2.5  # one refresh tick: the deleted file shows as missing
TOP=112    # header 72 + tab row 40
click_at 33 $((TOP + 100 + 33 + 9))              # tick the first row
click_at 600 $((TOP + 100 + 84 + 40))            # select the second row
xdotool mousemove --window "$WIN" 5 5; sleep 0.4
shot_win shares
xdotool mousemove --window "$WIN" $((1060 - 26 - 59)) $((TOP + 14 + 16)); sleep 0.5
shot_win button-hot                               # "Удалить", the danger style
xdotool mousemove --window "$WIN" $((370 + 88)) $((TOP + 14 + 16)); sleep 0.3
xdotool mousedown 1; sleep 0.5                    # "Копировать ссылку" held down
shot_win button-pressed
pixel() { convert "$1" -format "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]" -crop "1x1+$2+$3" info:; }
[ "$(pixel "$OUT/button-pressed-$QV_SHOT_LANG.png" $((370 + 6)) $((TOP + 14 + 16)))" = "240,242,248" ] ||
  fail "the held button is not drawn pressed"
xdotool mousemove --window "$WIN" 5 5; sleep 0.3
shot_win button-left-held                         # still held, the pointer away: white again
[ "$(pixel "$OUT/button-left-held-$QV_SHOT_LANG.png" $((370 + 6)) $((TOP + 14 + 16)))" = "255,255,255" ] ||
  fail "the button kept its pressed look after the pointer left"
xdotool mouseup 1; sleep 0.3
xdotool mousemove --window "$WIN" 600 $((TOP + 100 + 84 + 40)) click --repeat 2 --delay 80 1
shot_dialog shares-card-dialog "$TITLE_CARD"
click_at $((1060 - 26 - 60)) $((TOP + 56 + 14))  # the groups dialog, the right end of the second tool row
shot_dialog shares-groups-dialog "$TITLE_GROUPS"
click_at 285 $((72 + 20))
shot_win settings
click_at 340 $((TOP + 420 + 18))                 # the portal dialog
shot_dialog settings-portal-dialog "$TITLE_PORTAL"
click_at 475 $((72 + 20))
shot_win service
click_at 95 $((72 + 20))

kill -0 "${PIDS[3]}" 2>/dev/null || fail "the first instance ended"
echo "screenshots in $OUT"
ls "$OUT"
