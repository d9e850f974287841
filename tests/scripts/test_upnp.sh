#!/usr/bin/env bash
# Router port mapping against a real IGD: miniupnpd runs in a network namespace
# of its own ("router", LAN 192.168.77.0/24 on a veth pair, WAN on a second veth
# pair that leads nowhere); tests/test_upnp runs in a "client" namespace on the
# other end of the LAN pair, and once more in a namespace without any router.
# Nothing leaves these namespaces; the WAN address only has to look public to
# miniupnpd and is never contacted.
# $1: the quenvale executable; the test program sits in tests/ beside it.
set -u

TEST_BIN="$(dirname "$1")/tests/test_upnp"
WAN_IP=11.22.33.44

skip() { echo "SKIPPED: $*"; exit 77; }
[ -x "$TEST_BIN" ] || { echo "missing $TEST_BIN"; exit 1; }
[ "$(id -u)" = 0 ] || skip "network namespaces need root"
for tool in ip miniupnpd nft; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

ROUTER=qvr$$
CLIENT=qvc$$
LONELY=qvn$$
WORK=$(mktemp -d)
DAEMON_PID=

cleanup() {
  if [ -n "$DAEMON_PID" ]; then
    kill "$DAEMON_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$DAEMON_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$DAEMON_PID" 2>/dev/null
  fi
  for ns in "$ROUTER" "$CLIENT" "$LONELY"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$ROUTER" && ip netns add "$CLIENT" && ip netns add "$LONELY" ||
  skip "network namespaces cannot be made here"
for ns in "$ROUTER" "$CLIENT" "$LONELY"; do ip -n "$ns" link set lo up; done

set -e
ip link add lan0 netns "$ROUTER" type veth peer name lan1 netns "$CLIENT"
ip -n "$ROUTER" link add wan0 type veth peer name wan1
ip -n "$ROUTER" addr add "$WAN_IP/24" dev wan0
ip -n "$ROUTER" addr add 192.168.77.1/24 dev lan0
ip -n "$CLIENT" addr add 192.168.77.2/24 dev lan1
for dev in wan0 wan1 lan0; do ip -n "$ROUTER" link set "$dev" up; done
ip -n "$CLIENT" link set lan1 up
ip -n "$CLIENT" route add default via 192.168.77.1

# The chains miniupnpd fills with its forwarding rules.
ip netns exec "$ROUTER" nft -f - <<'NFT'
table inet qvupnp {
  chain forward { type filter hook forward priority 0; policy drop; jump forward_upnp; }
  chain forward_upnp { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_upnp; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_upnp; }
  chain prerouting_upnp { }
  chain postrouting_upnp { }
}
NFT

cat >"$WORK/miniupnpd.conf" <<CONF
ext_ifname=wan0
ext_ip=$WAN_IP
listening_ip=lan0
port=5555
enable_natpmp=no
enable_upnp=yes
secure_mode=yes
system_uptime=yes
uuid=3b1c9a52-0f1e-4c55-9a0b-7f0a1b2c3d4e
upnp_table_name=qvupnp
upnp_nat_table_name=qvupnp
upnp_forward_chain=forward_upnp
upnp_nat_chain=prerouting_upnp
upnp_nat_postrouting_chain=postrouting_upnp
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
CONF
set +e

ip netns exec "$ROUTER" miniupnpd -d -f "$WORK/miniupnpd.conf" -P "$WORK/miniupnpd.pid" \
  >"$WORK/miniupnpd.log" 2>&1 &
DAEMON_PID=$!
for _ in $(seq 50); do
  grep -q "HTTP listening" "$WORK/miniupnpd.log" && break
  kill -0 "$DAEMON_PID" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q "HTTP listening" "$WORK/miniupnpd.log"; then
  cat "$WORK/miniupnpd.log"
  echo "miniupnpd did not start"
  exit 1
fi

rc=0
ip netns exec "$CLIENT" env QV_TEST_IGD_EXTERNAL="$WAN_IP" "$TEST_BIN" || rc=1
ip netns exec "$LONELY" env QV_TEST_NO_IGD=1 "$TEST_BIN" --gtest_filter='UPnP.NoRouter' || rc=1
[ "$rc" = 0 ] || tail -n 40 "$WORK/miniupnpd.log"
exit "$rc"
