# shellcheck shell=bash
# Set-up shared by the benchmark scripts; sourced after ROOT is set:
#   source "$ROOT/bench/lib.sh"
# Every server runs on 127.0.0.1 inside the script's temporary folder $WORK,
# and the exit trap ends what the script started and removes $WORK.

QV_PID="" NG_PID="" NG_PORT=""

need_tools() {  # command...
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing $tool (scripts/install-deps.sh)"; exit 77; }
  done
}

build_quenvale() {  # build folder (configured as Release when new)
  # shellcheck disable=SC2153  # ROOT comes from the script
  if [ ! -f "$1/CMakeCache.txt" ]; then
    cmake -S "$ROOT" -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$1" --target quenvale >/dev/null
}

# shellcheck disable=SC2120  # the template is optional
make_work() {  # [mktemp template]: sets WORK and the cleanup trap
  WORK=$(mktemp -d "$@")
  trap cleanup EXIT
}

stop_helper() {  # pid of a load generator, sampler or sink
  kill "$1"
  wait "$1" 2>/dev/null || true
}

# Ends what is still running (clients, load generators and samplers first, then
# the servers) and removes $WORK; a failed kill or wait must not cut it short.
cleanup() {
  local pid
  for pid in $(jobs -p); do
    if [ "$pid" != "$QV_PID" ] && [ "$pid" != "$NG_PID" ]; then
      { kill "$pid" && wait "$pid"; } 2>/dev/null || true
    fi
  done
  if [ -n "$QV_PID" ]; then { kill -TERM "$QV_PID" && wait "$QV_PID"; } 2>/dev/null || true; fi
  if [ -n "$NG_PID" ]; then { kill -QUIT "$NG_PID" && wait "$NG_PID"; } 2>/dev/null || true; fi
  rm -rf "$WORK"
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- nginx

# What nginx needs to serve plain files at its best (an `http` extra).
# shellcheck disable=SC2034  # used by the scripts
NGINX_FILE_SERVING='sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  default_type application/octet-stream;'

# Writes $WORK/nginx/nginx.conf, starts nginx in the foreground on a free port
# (NG_PORT, NG_PID) and waits until it answers. Settings as name=value:
#   root         folder it serves (required)
#   workers      worker_processes (auto)
#   connections  worker_connections (1024)
#   main, http, server   more lines for those contexts
#   body_temp    client_body_temp_path ($WORK/nginx/body)
start_nginx() {
  local root="" workers=auto connections=1024 main="" http="" server="" body_temp="$WORK/nginx/body"
  local "$@"
  NG_PORT=$(free_port)
  mkdir -p "$WORK/nginx/logs"
  cat >"$WORK/nginx/nginx.conf" <<EOF
user root;
worker_processes $workers;
$main
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections $connections; }
http {
  $http
  access_log off;
  client_body_temp_path $body_temp;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server {
    listen 127.0.0.1:$NG_PORT;
    root $root;
    $server
  }
}
EOF
  nginx -c "$WORK/nginx/nginx.conf" -p "$WORK/nginx" -g 'daemon off;' &
  NG_PID=$!
  # Any answer, even an error status, means it listens.
  for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$NG_PORT/" && break; sleep 0.1; done
}

# --- Quenvale: the copied executable's own folder, $WORK/app, is its data folder.

install_quenvale() {  # executable; starts from an empty data folder
  rm -rf "$WORK/app"
  mkdir -p "$WORK/app"
  cp "$1" "$WORK/app/quenvale"
}

# config.json with a UTF-8 byte-order mark; public address detection and UPnP
# stay off, so nothing leaves the machine.
write_quenvale_config() {  # port, maxConnections, [more "key": value pairs]
  printf '\xef\xbb\xbf{"port": %d, "bind": "127.0.0.1", "setupDone": true, "autoDetectPublic": false, "upnp": false, "maxConnections": %d, "maxConnPerIP": 0, "logEnabled": false%s}' \
    "$1" "$2" "${3:+, $3}" >"$WORK/app/config.json"
}

# shares.json with one folder share (kind 1).
write_quenvale_shares() {  # token, folder, [groups JSON list, group of the share]
  printf '\xef\xbb\xbf{"groups": %s, "shares": [{"token": "%s", "kind": 1, "path": "%s", "groups": ["%s"]}]}' \
    "${3:-[]}" "$1" "$2" "${4:-public}" >"$WORK/app/shares.json"
}

# Runs it as a service (QV_PID) and waits for the address line it prints.
start_quenvale() {
  "$WORK/app/quenvale" /service >"$WORK/qv.out" 2>"$WORK/qv.err" &
  QV_PID=$!
  for _ in $(seq 100); do
    grep -q '^http' "$WORK/qv.out" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "Quenvale did not start:"
  cat "$WORK/qv.err"
  exit 1
}

stop_quenvale() { kill -TERM "$QV_PID"; wait "$QV_PID" || true; QV_PID=""; }

# --- measuring

proc_status() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/status"; }  # pid, field (VmRSS, Threads, ...)

# Clock ticks (user + system) of a process and its child processes.
cpu_ticks() {
  local total=0 p
  for p in "$@" $(pgrep -P "$1" || true); do
    [ -r "/proc/$p/stat" ] || continue
    total=$((total + $(awk '{print $14 + $15}' "/proc/$p/stat")))
  done
  echo "$total"
}

now() { date +%s.%N; }
mibs() { python3 -c "print('%.0f' % ($1 / ($3 - $2)))"; }  # MiB, start, end
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
max() { python3 -c "print(max($1, $2))"; }
