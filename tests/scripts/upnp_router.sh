# A home router with UPnP for script tests (sourced, not run): miniupnpd in a
# network namespace of its own ($QV_ROUTER_NS, LAN 192.168.77.0/24 on a veth
# pair, WAN on a second veth pair that leads nowhere) and a "client" namespace
# ($QV_CLIENT_NS, 192.168.77.2) on the other end of the LAN pair. Nothing
# leaves these namespaces; the WAN address only has to look public to
# miniupnpd and is never contacted. Needs root, ip, miniupnpd and nft.
# QV_WAN_IP gives another WAN address; with QV_WAN_RESERVED=1 it is one of the
# carrier's (100.64.0.0/10): miniupnpd refuses it as ext_ip, reads it from the
# interface and then, as routers behind a carrier's NAT do, tells clients no
# external address and maps nothing.

QV_WAN_IP=${QV_WAN_IP:-11.22.33.44}
QV_ROUTER_NS=${QV_ROUTER_NS:-qvr$$}
QV_CLIENT_NS=${QV_CLIENT_NS:-qvc$$}
QV_MINIUPNPD_PID=

# $1: a work folder for the daemon's configuration and log. Returns 2 when
# namespaces cannot be made here, 1 when the router does not come up.
qv_upnp_router_up() {
  local work=$1
  ip netns add "$QV_ROUTER_NS" && ip netns add "$QV_CLIENT_NS" || return 2
  ip -n "$QV_ROUTER_NS" link set lo up && ip -n "$QV_CLIENT_NS" link set lo up || return 1
  ip link add lan0 netns "$QV_ROUTER_NS" type veth peer name lan1 netns "$QV_CLIENT_NS" &&
    ip -n "$QV_ROUTER_NS" link add wan0 type veth peer name wan1 &&
    ip -n "$QV_ROUTER_NS" addr add "$QV_WAN_IP/24" dev wan0 &&
    ip -n "$QV_ROUTER_NS" addr add 192.168.77.1/24 dev lan0 &&
    ip -n "$QV_CLIENT_NS" addr add 192.168.77.2/24 dev lan1 || return 1
  local dev
  for dev in wan0 wan1 lan0; do ip -n "$QV_ROUTER_NS" link set "$dev" up || return 1; done
  ip -n "$QV_CLIENT_NS" link set lan1 up && ip -n "$QV_CLIENT_NS" route add default via 192.168.77.1 || return 1

  # The chains miniupnpd fills with its forwarding rules.
  ip netns exec "$QV_ROUTER_NS" nft -f - <<'NFT' || return 1
table inet qvupnp {
  chain forward { type filter hook forward priority 0; policy drop; jump forward_upnp; }
  chain forward_upnp { }
  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_upnp; }
  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_upnp; }
  chain prerouting_upnp { }
  chain postrouting_upnp { }
}
NFT

  local ext_ip="ext_ip=$QV_WAN_IP"
  [ "${QV_WAN_RESERVED:-0}" = 1 ] && ext_ip=""
  cat >"$work/miniupnpd.conf" <<CONF
ext_ifname=wan0
$ext_ip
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

  ip netns exec "$QV_ROUTER_NS" miniupnpd -d -f "$work/miniupnpd.conf" -P "$work/miniupnpd.pid" \
    >"$work/miniupnpd.log" 2>&1 &
  QV_MINIUPNPD_PID=$!
  for _ in $(seq 50); do
    grep -q "HTTP listening" "$work/miniupnpd.log" && return 0
    kill -0 "$QV_MINIUPNPD_PID" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/miniupnpd.log"
  echo "miniupnpd did not start"
  return 1
}

# The router's port forwardings as nft prints them.
qv_upnp_router_rules() {
  ip netns exec "$QV_ROUTER_NS" nft list chain inet qvupnp prerouting_upnp
}

qv_upnp_router_down() {
  if [ -n "$QV_MINIUPNPD_PID" ]; then
    kill "$QV_MINIUPNPD_PID" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$QV_MINIUPNPD_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$QV_MINIUPNPD_PID" 2>/dev/null
    QV_MINIUPNPD_PID=
  fi
  ip netns del "$QV_ROUTER_NS" 2>/dev/null
  ip netns del "$QV_CLIENT_NS" 2>/dev/null
}
