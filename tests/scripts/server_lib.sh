# Helpers of the script tests that run the real server (sourced, not run).

# Runs the calling script again inside a network namespace of its own when the
# system allows one, so nothing but loopback can be reached; call it first
# with the script's own arguments.
qv_own_network() {
  if [ -z "${QV_TEST_NETNS:-}" ] && unshare --net true 2>/dev/null; then
    exec unshare --net env QV_TEST_NETNS=1 bash "$0" "$@"
  fi
  if [ -n "${QV_TEST_NETNS:-}" ]; then ip link set lo up; fi
}

# Starts $WORK/app/quenvale as the service host on a free port of 127.0.0.1
# with one public folder share of token $1 over folder $2; $3 adds settings
# (JSON members, e.g. '"maxConnPerIP": 0'); $4 gives the public group other
# rights than its default (e.g. "bdu"). Address detection and the router
# are off. Sets PORT and PID; output in $WORK/out.txt and $WORK/err.txt.
# Calls `fail` (the script's own) when the server does not come up.
qv_start_service() {
  local token=$1 folder=$2 extra=${3:-} rights=${4:-}
  PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  printf '\xef\xbb\xbf{"port": %d, "bind": "127.0.0.1", "setupDone": true, "autoDetectPublic": false, "upnp": false%s}' \
    "$PORT" "${extra:+, $extra}" >"$WORK/app/config.json"
  python3 - "$WORK/app/shares.json" "$token" "$folder" "$rights" <<'PY'
import json, sys
out, token, folder, rights = sys.argv[1:5]
shares = [{"token": token, "kind": 1, "path": folder, "groups": ["public"], "enabled": True}]
groups = [{"id": "public", "name": "Публичная", "public": True, "rights": rights, "level": 1}] if rights else []
with open(out, "w", encoding="utf-8") as f:
    f.write("\ufeff" + json.dumps({"groups": groups, "shares": shares}, ensure_ascii=False))
PY
  "$WORK/app/quenvale" /service >"$WORK/out.txt" 2>"$WORK/err.txt" &
  PID=$!
  for _ in $(seq 100); do
    grep -q '^http' "$WORK/out.txt" 2>/dev/null && return 0
    kill -0 "$PID" 2>/dev/null || fail "the service host ended early"
    sleep 0.1
  done
  fail "the server did not start"
}
