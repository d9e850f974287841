#!/usr/bin/env bash
# Router port mapping against a real IGD: miniupnpd in a "router" namespace
# (tests/scripts/upnp_router.sh); tests/test_upnp runs in its "client"
# namespace, and once more in a namespace without any router.
# $1: the quenvale executable; the test program sits in tests/ beside it.
set -u

TEST_BIN="$(dirname "$1")/tests/test_upnp"
. "$(cd "$(dirname "$0")" && pwd)/upnp_router.sh"

skip() { echo "SKIPPED: $*"; exit 77; }
[ -x "$TEST_BIN" ] || { echo "missing $TEST_BIN"; exit 1; }
[ "$(id -u)" = 0 ] || skip "network namespaces need root"
for tool in ip miniupnpd nft; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

LONELY=qvn$$
WORK=$(mktemp -d)

cleanup() {
  qv_upnp_router_down
  ip netns del "$LONELY" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

ip netns add "$LONELY" || skip "network namespaces cannot be made here"
ip -n "$LONELY" link set lo up
qv_upnp_router_up "$WORK"
case $? in
  0) ;;
  2) skip "network namespaces cannot be made here" ;;
  *) exit 1 ;;
esac

rc=0
ip netns exec "$QV_CLIENT_NS" env QV_TEST_IGD_EXTERNAL="$QV_WAN_IP" "$TEST_BIN" || rc=1
ip netns exec "$LONELY" env QV_TEST_NO_IGD=1 "$TEST_BIN" --gtest_filter='UPnP.NoRouter' || rc=1
[ "$rc" = 0 ] || tail -n 40 "$WORK/miniupnpd.log"
exit "$rc"
