#!/usr/bin/env bash
# The service host with `upnp` on. Against miniupnpd in namespaces
# (upnp_router.sh): the router holds the forwarding while the service runs,
# loses it at SIGTERM, and the system log (a private /dev/log, service_lib.sh)
# has the success entry; publicPort 0 forwards Port to Port, publicPort 8080
# forwards 8080 to Port 8443. Without any router: the entry "UPnP: " and the
# reason, and the server keeps serving.
set -u
EXE=$(readlink -f "$1")
HERE=$(cd "$(dirname "$0")" && pwd)
skip() { echo "SKIPPED: $*"; exit 77; }
. "$HERE/service_lib.sh"
. "$HERE/upnp_router.sh"

# One run of the service in a private mount namespace (and, for "mapped", in
# the router's client namespace). $QV_PUBLIC_PORT: the publicPort setting.
run_stage() {
  WORK=$(mktemp -d)
  PID=""
  trap 'qv_end "$PID" "${QV_SYSLOG_PID:-}"; rm -rf "$WORK"' EXIT
  fail() {
    echo "FAIL ($QV_SVC_STAGE, publicPort $QV_PUBLIC_PORT): $*"
    for f in out.txt err.txt syslog; do echo "--- $f"; cat "$WORK/$f" 2>/dev/null; done
    exit 1
  }
  ip link set lo up
  qv_private_syslog "$WORK/syslog" || fail "no private /dev/log"
  mkdir "$WORK/app"
  cp "$EXE" "$WORK/app/quenvale"
  printf '\xef\xbb\xbf{"port": 8443, "bind": "0.0.0.0", "upnp": true, "publicPort": %d, "addressServices": []}' \
    "$QV_PUBLIC_PORT" >"$WORK/app/config.json"
  "$WORK/app/quenvale" /service >"$WORK/out.txt" 2>"$WORK/err.txt" &
  PID=$!
  qv_wait_line "$WORK/out.txt" '^http://127\.0\.0\.1:8443/$' || fail "no address printed"
  qv_wait_line "$WORK/syslog" 'QuenvaleSvc\[[0-9]+\]: (Порт проброшен|UPnP: )' 150 || fail "no UPnP entry"
  local external=$QV_PUBLIC_PORT
  [ "$external" -gt 0 ] || external=8443
  if [ "$QV_SVC_STAGE" = mapped ]; then
    qv_upnp_router_rules | grep -Eq "dport $external dnat ip to 192\.168\.77\.2:8443" ||
      fail "router holds no forwarding $external -> 8443: $(qv_upnp_router_rules)"
  else
    curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8443/nothing | grep -qx 404 ||
      fail "server not serving after the UPnP failure"
  fi
  kill -TERM "$PID"
  qv_wait_exit "$PID" 150 || fail "still running 15 s after SIGTERM"
  PID=""
  [ "$QV_EXIT" = 0 ] || fail "exit code $QV_EXIT"
  if [ "$QV_SVC_STAGE" = mapped ]; then
    qv_upnp_router_rules | grep -q "dport $external " && fail "forwarding left on the router"
    UPNP_ENTRY="I Порт проброшен на роутере через UPnP"
  else
    UPNP_ENTRY="I UPnP: Роутер не отвечает на UPnP или функция отключена"
  fi
  qv_svc_entries "$WORK/syslog" | grep -v '^I Веб-интерфейс развёрнут в ' >"$WORK/entries"
  printf '%s\n' "I Quenvale запущен на порту 8443" "$UPNP_ENTRY" "I Quenvale остановлен" >"$WORK/expected"
  diff -u "$WORK/expected" "$WORK/entries" || fail "system log entries differ"
  echo "$QV_SVC_STAGE, publicPort $QV_PUBLIC_PORT: ok"
  exit 0
}
[ -n "${QV_SVC_STAGE:-}" ] && run_stage

[ "$(id -u)" = 0 ] || skip "namespaces need root"
for tool in ip miniupnpd nft python3 curl unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
unshare -m -n true 2>/dev/null || skip "mount and network namespaces cannot be made here"
ROUTER_WORK=$(mktemp -d)
trap 'qv_upnp_router_down; rm -rf "$ROUTER_WORK"' EXIT
trap 'exit 1' INT TERM
qv_upnp_router_up "$ROUTER_WORK"
case $? in
  0) ;;
  2) skip "network namespaces cannot be made here" ;;
  *) exit 1 ;;
esac

rc=0
for public in 0 8080; do
  ip netns exec "$QV_CLIENT_NS" unshare -m env QV_SVC_STAGE=mapped QV_PUBLIC_PORT=$public \
    QV_ROUTER_NS="$QV_ROUTER_NS" bash "$0" "$EXE" || rc=1
done
unshare -m -n env QV_SVC_STAGE=lonely QV_PUBLIC_PORT=0 bash "$0" "$EXE" || rc=1
[ "$rc" = 0 ] || tail -n 20 "$ROUTER_WORK/miniupnpd.log"
exit "$rc"
