#!/usr/bin/env bash
# IPv6 on the real executable, in a network namespace of its own: loopback
# with ::1, and an interface holding a documentation-prefix global address
# (2001:db8:6::5), a deprecated one of the same prefix, a private (fd00::/8)
# and a link-local one. With the default bind the server answers on
# 127.0.0.1, [::1] and the global address; the panel names the global, current
# address as the IPv6 link, and that link works. "::" is both families, an
# explicit address that one only. The panel's local-only rule lets ::1 in
# and keeps the global address out.
set -euo pipefail
EXE=$(readlink -f "$1")
. "$(dirname "$0")/server_lib.sh"
qv_own_network "$@"
skip() { echo "SKIPPED: $*"; exit 77; }
[ -n "${QV_TEST_NETNS:-}" ] || skip "no network namespace of our own"
for tool in curl python3 ip; do command -v "$tool" >/dev/null || skip "$tool is not installed"; done

GLOBAL=2001:db8:6::5
if ip link add qv6 type dummy 2>/dev/null; then
  :
elif ip link add qv6 type veth peer name qv6peer 2>/dev/null; then
  ip link set qv6peer up
else
  skip "no dummy or veth interface can be made here"
fi
ip link set qv6 up
# Listed first, past its preferred lifetime: never the link's address.
ip -6 addr add 2001:db8:6::dead/64 dev qv6 nodad preferred_lft 0 valid_lft 3600
ip -6 addr add "$GLOBAL/64" dev qv6 nodad
ip -6 addr add fd00:6::5/64 dev qv6 nodad
ip -6 addr add fe80::6:5/64 dev qv6 nodad
ip -6 addr show dev lo | grep -q '::1/128' || skip "no IPv6 on loopback"

WORK=$(mktemp -d)
PID=""
stop_server() {
  if [ -n "$PID" ]; then kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true; fi
  PID=""
}
cleanup() {
  stop_server
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; echo "--- stderr"; tail -20 "$WORK/err.txt" 2>/dev/null; exit 1; }

mkdir -p "$WORK/app" "$WORK/files"
cp "$EXE" "$WORK/app/quenvale"
echo "hello over six" >"$WORK/files/hello.txt"
TOKEN=SixSixSixSixSixSixSixS
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 - "$WORK/app/shares.json" "$TOKEN" "$WORK/files" <<'PY'
import json, sys
out, token, folder = sys.argv[1:4]
shares = [{"token": token, "kind": 1, "path": folder, "groups": ["public"], "enabled": True}]
groups = [{"id": "public", "name": "Публичная", "public": True, "rights": "bd", "level": 1}]
with open(out, "w", encoding="utf-8") as f:
    f.write("\ufeff" + json.dumps({"groups": groups, "shares": shares}, ensure_ascii=False))
PY

# $1: the bind address; $2: more settings (JSON members).
start_server() {
  stop_server
  printf '\xef\xbb\xbf{"port": %d, "bind": "%s", "setupDone": true, "autoDetectPublic": false, "upnp": false%s}' \
    "$PORT" "$1" "${2:+, $2}" >"$WORK/app/config.json"
  : >"$WORK/out.txt"
  "$WORK/app/quenvale" /service >"$WORK/out.txt" 2>"$WORK/err.txt" &
  PID=$!
  for _ in $(seq 100); do
    grep -q '^http' "$WORK/out.txt" 2>/dev/null && return 0
    kill -0 "$PID" 2>/dev/null || fail "the service host ended early (bind $1)"
    sleep 0.1
  done
  fail "the server did not start (bind $1)"
}

# $1: a host as it goes in a URL; succeeds when the file comes back whole.
answers() {
  [ "$(curl -gs --max-time 5 "http://$1:$PORT/f/$TOKEN/hello.txt")" = "hello over six" ]
}
# $1: the family of every host after it ("all", "v4", "v6", or one host that alone answers).
expect_hosts() {
  local want=$1 host
  for host in 127.0.0.1 "[::1]" "[$GLOBAL]"; do
    local should=no
    case $want in
      all) should=yes ;;
      v4) [ "$host" = 127.0.0.1 ] && should=yes ;;
      v6) [ "$host" != 127.0.0.1 ] && should=yes ;;
      *) [ "$host" = "$want" ] && should=yes ;;
    esac
    if answers "$host"; then got=yes; else got=no; fi
    [ "$got" = "$should" ] || fail "bind $BIND: $host answers: $got, expected $should"
  done
}

# Logs in through host $1 into $WORK/jar; prints the HTTP status. Every
# start writes config.json without an administrator, so each makes a password.
login() {
  local PASSWORD
  PASSWORD=$(sed -n 's/^Пароль: //p' "$WORK/app/admin-password.txt" | tr -d '\r\n')
  curl -gs --max-time 5 -c "$WORK/jar" -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "{\"user\":\"admin\",\"password\":\"$PASSWORD\"}" "http://$1:$PORT/admin/api/login"
}

for BIND in 0.0.0.0 "" "::"; do
  start_server "$BIND"
  expect_hosts all
done

# The panel's answer names the IPv6 link, on the global address that is current.
BIND=0.0.0.0
start_server "$BIND"
[ "$(login 127.0.0.1)" = 200 ] || fail "admin login"
curl -gs --max-time 10 -b "$WORK/jar" "http://127.0.0.1:$PORT/admin/api/addresses" >"$WORK/addresses.json"
python3 - "$WORK/addresses.json" "$GLOBAL" "$PORT" <<'PY' || fail "addresses answer: $(cat "$WORK/addresses.json")"
import json, sys
answer = json.load(open(sys.argv[1]))
assert answer["ipv6"] == sys.argv[2], answer
assert answer["baseIPv6"] == "http://[%s]:%s" % (sys.argv[2], sys.argv[3]), answer
PY
BASE6=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["baseIPv6"])' "$WORK/addresses.json")
[ "$(curl -6 -gs --max-time 5 "$BASE6/f/$TOKEN/hello.txt")" = "hello over six" ] || fail "the IPv6 link does not work: $BASE6"
SHARES=$(curl -gs --max-time 10 -b "$WORK/jar" "http://127.0.0.1:$PORT/admin/api/shares")
[[ $SHARES == *"\"urlIPv6\":\"$BASE6/s/$TOKEN\""* ]] || fail "no IPv6 link in the share list: $SHARES"

# Local-only panel: ::1 is this computer, the global address is not.
BIND=0.0.0.0
start_server "$BIND" '"adminLocalOnly": true'
[ "$(login "[::1]")" = 200 ] || fail "::1 is not taken as local"
[ "$(login "[$GLOBAL]")" = 403 ] || fail "the global address is taken as local"

# An explicit address: that one only; no IPv6 link while bound to IPv4.
BIND=127.0.0.1
start_server "$BIND"
expect_hosts v4
[ "$(login 127.0.0.1)" = 200 ] || fail "admin login on 127.0.0.1"
ADDRESSES=$(curl -gs --max-time 10 -b "$WORK/jar" "http://127.0.0.1:$PORT/admin/api/addresses")
[[ $ADDRESSES == *'"ipv6":""'* ]] || fail "an IPv6 link while bound to 127.0.0.1: $ADDRESSES"
BIND=$GLOBAL
start_server "$BIND"
expect_hosts "[$GLOBAL]"
BIND=::1
start_server "$BIND"
expect_hosts "[::1]"
echo "ok"
