#!/usr/bin/env bash
# Builds the Debian package from the build folder (cpack), checks it with
# dpkg-deb and lintian, unpacks it into a scratch root (dpkg -x), validates
# its desktop entry and AppStream metadata, then runs the packaged
# /usr/bin/quenvale /service as an ordinary user with a temporary HOME (the
# program folder is not writable, so the data lives in
# ~/.local/share/Quenvale) and fetches a share over HTTP.
set -euo pipefail
EXE=$(readlink -f "$1")
BUILD=$(dirname "$EXE")
[ -f "$BUILD/CPackConfig.cmake" ] || { echo "skip: no CPack configuration (librsvg2-bin missing?)"; exit 77; }
for tool in cpack dpkg-deb lintian desktop-file-validate appstreamcli curl python3; do
  command -v "$tool" >/dev/null || { echo "skip: $tool missing"; exit 77; }
done

WORK=$(mktemp -d)
PID=""
cleanup() {
  if [ -n "$PID" ]; then kill -KILL "$PID" 2>/dev/null || true; fi
  chmod -R u+w "$WORK" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for f in out.txt err.txt; do [ -f "$WORK/$f" ] && { echo "--- $f"; cat "$WORK/$f"; }; done
  exit 1
}

(cd "$BUILD" && cpack -G DEB -B "$WORK/pkg" >"$WORK/cpack.txt" 2>&1) || { cat "$WORK/cpack.txt"; fail "cpack"; }
DEB=$(ls "$WORK"/pkg/quenvale_*.deb)

dpkg-deb --info "$DEB" >"$WORK/info.txt"
grep -q '^ Package: quenvale$' "$WORK/info.txt" || fail "package name: $(cat "$WORK/info.txt")"
grep -q '^ Section: net$' "$WORK/info.txt" || fail "section"
# Depends comes from dpkg-shlibdeps: the libraries the program really links.
for lib in libc6 libssl3 libcurl4 libavformat; do
  grep -q "^ Depends: .*$lib" "$WORK/info.txt" || fail "Depends lacks $lib: $(grep Depends "$WORK/info.txt")"
done

lintian --fail-on error "$DEB" >"$WORK/lintian.txt" 2>&1 ||
  { cat "$WORK/lintian.txt"; fail "lintian reports errors"; }
grep '^E:' "$WORK/lintian.txt" && fail "lintian errors"

ROOT="$WORK/root"
dpkg -x "$DEB" "$ROOT"
for f in usr/bin/quenvale usr/share/applications/quenvale.desktop \
         usr/share/metainfo/org.quenvale.Quenvale.metainfo.xml usr/share/man/man1/quenvale.1.gz \
         usr/lib/systemd/user/quenvalesvc.service usr/share/doc/quenvale/copyright \
         usr/share/doc/quenvale/changelog.gz usr/share/icons/hicolor/scalable/apps/quenvale.svg; do
  [ -s "$ROOT/$f" ] || fail "missing $f"
done
for size in 16 22 24 32 48 64 128 256; do
  png="$ROOT/usr/share/icons/hicolor/${size}x${size}/apps/quenvale.png"
  [ "$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]))' "$png")" = "$size $size" ] ||
    fail "icon $png is not $size px"
done
desktop-file-validate "$ROOT/usr/share/applications/quenvale.desktop" || fail "desktop entry"
grep -qx 'Exec=quenvale' "$ROOT/usr/share/applications/quenvale.desktop" || fail "desktop Exec"
appstreamcli validate --no-net "$ROOT/usr/share/metainfo/org.quenvale.Quenvale.metainfo.xml" >"$WORK/as.txt" 2>&1 ||
  { cat "$WORK/as.txt"; fail "metainfo"; }
grep -qx 'ExecStart=/usr/bin/quenvale /service' "$ROOT/usr/lib/systemd/user/quenvalesvc.service" || fail "unit template"
zcat "$ROOT/usr/share/man/man1/quenvale.1.gz" | grep -q '^\.B /installsvc' || fail "man page"
# English is the default, Russian beside it: the manual page under man/ru, the
# entry's and the metadata's texts with their Russian twins.
zcat "$ROOT/usr/share/man/man1/quenvale.1.gz" | grep -q '^\.SH DESCRIPTION' || fail "man page not English"
zcat "$ROOT/usr/share/man/ru/man1/quenvale.1.gz" | grep -q '^\.SH ОПИСАНИЕ' || fail "no Russian man page"
for key in 'Name\[ru\]' 'Comment\[ru\]'; do
  grep -q "^$key=" "$ROOT/usr/share/applications/quenvale.desktop" || fail "desktop entry lacks $key"
done
for tag in summary p; do
  grep -q "<$tag xml:lang=\"ru\">" "$ROOT/usr/share/metainfo/org.quenvale.Quenvale.metainfo.xml" ||
    fail "metainfo lacks a Russian $tag"
done

# An ordinary user whose program folder is not writable, as after a real
# install: root could write anywhere, so root runs it as nobody.
RUN=()
chmod 555 "$ROOT/usr/bin"
if [ "$(id -u)" = 0 ]; then
  command -v setpriv >/dev/null || { echo "skip: running as root without setpriv"; exit 77; }
  RUN=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
  chmod 755 "$WORK"
fi
HOMEDIR="$WORK/home"
DATA="$HOMEDIR/.local/share/Quenvale"
mkdir -p "$DATA" "$WORK/files"
echo "packaged hello" >"$WORK/files/hello.txt"
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '\xef\xbb\xbf{"port": %d, "bind": "127.0.0.1", "autoDetectPublic": false, "upnp": false, "setupDone": true}' \
  "$PORT" >"$DATA/config.json"
TOKEN=PkGtEsTsHaReToKeN23456x
python3 - "$DATA" "$WORK/files" "$TOKEN" <<'PY'
import json, sys
data, files, token = sys.argv[1:4]
shares = [{"token": token, "kind": 1, "path": files, "groups": ["public"], "enabled": True}]
with open(data + "/shares.json", "w", encoding="utf-8") as f:
    f.write("\ufeff" + json.dumps({"groups": [], "shares": shares}, ensure_ascii=False))
PY
if [ "$(id -u)" = 0 ]; then chown -R 65534:65534 "$HOMEDIR"; fi

env -i PATH=/usr/bin:/bin HOME="$HOMEDIR" "${RUN[@]}" "$ROOT/usr/bin/quenvale" /service \
  >"$WORK/out.txt" 2>"$WORK/err.txt" &
PID=$!
for _ in $(seq 100); do
  grep -q '^http' "$WORK/out.txt" 2>/dev/null && break
  kill -0 "$PID" 2>/dev/null || fail "the packaged service host ended early"
  sleep 0.1
done
grep -q '^http' "$WORK/out.txt" || fail "the packaged server did not start"
BODY=$(curl -sf "http://127.0.0.1:$PORT/f/$TOKEN/hello.txt") || fail "share not served"
[ "$BODY" = "packaged hello" ] || fail "share body: $BODY"
STATUS=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/")
[ "$STATUS" = 200 ] || fail "GET / answered $STATUS"
[ -s "$DATA/web/portal.html" ] || fail "web client not unpacked into the data folder"
[ ! -e "$ROOT/usr/bin/config.json" ] && [ ! -e "$ROOT/usr/bin/web" ] || fail "wrote beside /usr/bin/quenvale"

kill -TERM "$PID"
CODE=0
wait "$PID" || CODE=$?
PID=""
[ "$CODE" = 0 ] || fail "exit code $CODE after SIGTERM"
echo "package: ok"
