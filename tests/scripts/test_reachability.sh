#!/usr/bin/env bash
# What the panel tells about reaching this computer from outside, on the real
# executable: miniupnpd as the router (upnp_router.sh), once with a carrier's
# WAN address (100.64.1.2, which it keeps to itself) and once with a public
# one, then no router at all; an address service on 127.0.0.1 answering what
# the row says, and a documentation-prefix IPv6 address where the row has
# IPv6. Each row checks /admin/api/addresses: reach.state and the texts of
# the catalogue in Russian (the CGNAT ones word for word) and, for one row,
# in English.
# $1: the quenvale executable.
set -u
EXE=$(readlink -f "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
. "$HERE/upnp_router.sh"

# One row inside its network namespace. QV_ROW: its name; QV_SEEN: what the
# address service answers; QV_IPV6=1: a global IPv6 address here; QV_OWN: an
# IPv4 address of this computer's own; QV_UPNP, QV_DETECT: the settings;
# QV_STATE, QV_KEY: the state and the catalogue key expected; QV_ADDRESS: the
# address the text names; QV_ENGLISH=1: the English answer is checked too.
run_row() {
  WORK=$(mktemp -d)
  PID="" SERVICE=""
  end_row() {
    local p
    for p in $PID $SERVICE; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
    # The router's client namespace outlives the row: its addresses go with it.
    ip link del qvg 2>/dev/null
    rm -rf "$WORK"
  }
  trap end_row EXIT
  fail() {
    echo "FAIL ($QV_ROW): $*"
    tail -n 20 "$WORK/err.txt" 2>/dev/null
    exit 1
  }
  ip link set lo up
  if [ "${QV_IPV6:-0}" = 1 ] || [ -n "${QV_OWN:-}" ]; then
    ip link add qvg type dummy 2>/dev/null ||
      { ip link add qvg type veth peer name qvgpeer && ip link set qvgpeer up; } || fail "no interface for the addresses"
    ip link set qvg up
    [ "${QV_IPV6:-0}" = 1 ] && { ip -6 addr add 2001:db8:6::5/64 dev qvg nodad || fail "no IPv6 address"; }
    [ -n "${QV_OWN:-}" ] && { ip addr add "$QV_OWN/32" dev qvg || fail "no address $QV_OWN"; }
  fi

  python3 - "$QV_SEEN" "$WORK/service.port" >/dev/null 2>&1 <<'PY' &
import http.server, sys
seen, port_file = sys.argv[1:3]
class Answer(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = (seen + "\n").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
PY
  SERVICE=$!
  for _ in $(seq 50); do [ -s "$WORK/service.port" ] && break; sleep 0.1; done
  [ -s "$WORK/service.port" ] || fail "the address service did not start"

  mkdir "$WORK/app"
  cp "$EXE" "$WORK/app/quenvale"
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf '\xef\xbb\xbf{"port": %d, "bind": "0.0.0.0", "setupDone": true, "upnp": %s, "autoDetectPublic": %s, "addressServices": ["http://127.0.0.1:%s/ip"]}' \
    "$PORT" "$QV_UPNP" "$QV_DETECT" "$(cat "$WORK/service.port")" >"$WORK/app/config.json"
  "$WORK/app/quenvale" /service >"$WORK/out.txt" 2>"$WORK/err.txt" &
  PID=$!
  for _ in $(seq 100); do
    grep -q '^http' "$WORK/out.txt" 2>/dev/null && break
    kill -0 "$PID" 2>/dev/null || fail "the service host ended early"
    sleep 0.1
  done
  grep -q '^http' "$WORK/out.txt" || fail "the server did not start"
  local password
  password=$(sed -n 's/^Пароль: //p' "$WORK/app/admin-password.txt" | tr -d '\r\n')
  [ "$(curl -s --max-time 5 -c "$WORK/jar" -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
    --data "{\"user\":\"admin\",\"password\":\"$password\"}" "http://127.0.0.1:$PORT/admin/api/login")" = 200 ] ||
    fail "admin login"
  # A detection of its own, whatever the one at start is doing.
  curl -s --max-time 60 -b "$WORK/jar" "http://127.0.0.1:$PORT/admin/api/addresses/x/refresh" >"$WORK/ru.json"
  [ "${QV_ENGLISH:-0}" = 1 ] &&
    curl -s --max-time 60 -b "$WORK/jar" -H 'Accept-Language: en' "http://127.0.0.1:$PORT/admin/api/addresses" \
      >"$WORK/en.json"
  python3 - "$HERE/../../core/lang" "$WORK" "$QV_STATE" "$QV_KEY" "$PORT" "${QV_ADDRESS:-}" <<'PY' ||
import json, os, sys
lang_dir, work, state, key, port, address = sys.argv[1:7]
# Said word for word, as the owner is meant to read them.
exact = {
    "reach.cgnat_ipv6": "Провайдер не даёт входящие подключения по IPv4 (CGNAT); ссылка IPv6 работает без проброса портов.",
    "reach.cgnat": "Провайдер не даёт входящие подключения по IPv4 (CGNAT); нужен VPN/туннель.",
}
for lang in ("ru", "en"):
    path = os.path.join(work, lang + ".json")
    if not os.path.exists(path):
        continue
    reach = json.load(open(path, encoding="utf-8"))["reach"]
    assert reach["state"] == state, (lang, reach)
    if not key:
        assert reach["text"] == "" and reach["hint"] == "", reach
        continue
    texts = json.load(open(os.path.join(lang_dir, lang + ".json"), encoding="utf-8"))
    fill = lambda t: t.replace("{port}", port).replace("{address}", address)
    assert reach["text"] == fill(texts[key]), (lang, reach["text"])
    assert reach["hint"] == fill(texts[key + "_hint"]), (lang, reach["hint"])
    if lang == "ru" and key in exact:
        assert reach["text"] == exact[key], reach["text"]
PY
    fail "addresses answer: $(cat "$WORK/ru.json")"
  echo "$QV_ROW: ok"
  exit 0
}
[ -n "${QV_ROW:-}" ] && run_row

[ "$(id -u)" = 0 ] || skip "namespaces need root"
for tool in ip miniupnpd nft python3 curl unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
unshare -n true 2>/dev/null || skip "network namespaces cannot be made here"
ROUTER_WORK=$(mktemp -d)
trap 'qv_upnp_router_down; rm -rf "$ROUTER_WORK"' EXIT
trap 'exit 1' INT TERM

rc=0
# $1: "router" (in the client namespace of the router that is up) or "alone";
# then the row's variables.
row() {
  local where=$1
  shift
  if [ "$where" = router ]; then
    ip netns exec "$QV_CLIENT_NS" env QV_UPNP=true QV_DETECT=true "$@" bash "$0" "$EXE" || rc=1
  else
    unshare -n env QV_UPNP=true QV_DETECT=true "$@" bash "$0" "$EXE" || rc=1
  fi
}
# $1: the WAN address; $2: 1 for a carrier's one.
router_up() {
  qv_upnp_router_down
  QV_WAN_IP=$1 QV_WAN_RESERVED=$2 qv_upnp_router_up "$ROUTER_WORK"
  case $? in
    0) ;;
    2) skip "network namespaces cannot be made here" ;;
    *) exit 1 ;;
  esac
}

router_up 100.64.1.2 1
row router QV_ROW="carrier's NAT, IPv6" QV_SEEN=11.22.33.44 QV_IPV6=1 QV_STATE=cgnat-ipv6 QV_KEY=reach.cgnat_ipv6
row router QV_ROW="carrier's NAT" QV_SEEN=11.22.33.44 QV_STATE=cgnat QV_KEY=reach.cgnat QV_ENGLISH=1
router_up 11.22.33.44 0
row router QV_ROW="public and seen so" QV_SEEN=11.22.33.44 QV_STATE=reachable QV_KEY=reach.reachable \
  QV_ADDRESS=11.22.33.44 QV_ENGLISH=1
row router QV_ROW="public, another address seen" QV_SEEN=11.22.33.45 QV_IPV6=1 QV_STATE=cgnat-ipv6 \
  QV_KEY=reach.cgnat_ipv6
qv_upnp_router_down

row alone QV_ROW="no router, IPv6" QV_SEEN=11.22.33.44 QV_IPV6=1 QV_STATE=no-upnp-ipv6 QV_KEY=reach.no_upnp_ipv6
row alone QV_ROW="no router" QV_SEEN=11.22.33.44 QV_STATE=no-upnp QV_KEY=reach.no_upnp QV_ENGLISH=1
row alone QV_ROW="no router, the address is this computer's" QV_SEEN=11.22.33.44 QV_OWN=11.22.33.44 \
  QV_STATE=reachable QV_KEY=reach.reachable QV_ADDRESS=11.22.33.44
row alone QV_ROW="UPnP off" QV_UPNP=false QV_SEEN=11.22.33.44 QV_STATE=no-upnp QV_KEY=reach.upnp_off
row alone QV_ROW="nothing may be asked" QV_UPNP=false QV_DETECT=false QV_SEEN=11.22.33.44 QV_IPV6=1 \
  QV_STATE=unknown QV_KEY=
[ "$rc" = 0 ] || tail -n 20 "$ROUTER_WORK/miniupnpd.log"
exit "$rc"
