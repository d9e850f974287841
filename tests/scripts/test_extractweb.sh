#!/usr/bin/env bash
# /extractweb unpacks the built-in client next to a copy of the executable and exits 0,
# also when an up-to-date .version is already there.
set -euo pipefail
EXE=${1:?executable}
DIR=$(mktemp -d)
trap 'rm -rf "$DIR"' EXIT
cp "$EXE" "$DIR/quenvale"
"$DIR/quenvale" /extractweb
for f in portal.html share.html login.html admin.html adminlogin.html assets/app.js assets/admin.js \
         assets/portal.js assets/upload.js assets/dialogs.js assets/viewer.js assets/player.js \
         assets/filecard.js assets/links.js assets/login.js assets/adminlogin.js \
         assets/kit/dom.js assets/kit/net.js assets/kit/format.js assets/kit/collection.js \
         assets/admin/common.js assets/admin/shares.js assets/admin/groups.js assets/admin/settings.js \
         assets/style.css assets/favicon.svg .version; do
  [ -s "$DIR/web/$f" ] || { echo "missing $f"; exit 1; }
done
digest=$(tail -c 64 "$DIR/web/.version")
[[ "$digest" =~ ^[0-9a-f]{64}$ ]] || { echo "bad .version: $digest"; exit 1; }
echo "changed" > "$DIR/web/assets/style.css"
"$DIR/quenvale" /extractweb
grep -q ':root' "$DIR/web/assets/style.css" || { echo "style.css not rewritten"; exit 1; }
echo ok
