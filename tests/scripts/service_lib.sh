# Helpers of the service host's script tests (sourced, not run).

# Inside a mount namespace of the caller's own: a fresh /dev with the few
# nodes a process needs and /dev/log as a datagram socket whose messages are
# appended to $1, one per line. syslog(3) writes to /dev/log, so this is where
# the service's entries arrive.
qv_private_syslog() {
  local out=$1
  mount --make-rprivate / || return 1
  mount -t tmpfs -o mode=755 qvdev /dev || return 1
  mknod -m 666 /dev/null c 1 3 && mknod -m 666 /dev/zero c 1 5 &&
    mknod -m 666 /dev/random c 1 8 && mknod -m 666 /dev/urandom c 1 9 || return 1
  ln -s /proc/self/fd /dev/fd
  ln -s /proc/self/fd/0 /dev/stdin
  ln -s /proc/self/fd/1 /dev/stdout
  ln -s /proc/self/fd/2 /dev/stderr
  mkdir -m 1777 /dev/shm
  : >"$out"
  python3 - "$out" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("/dev/log")
os.chmod("/dev/log", 0o666)
with open(sys.argv[1], "ab", buffering=0) as out:
    while True:
        out.write(s.recv(65536).rstrip(b"\n") + b"\n")
PY
  QV_SYSLOG_PID=$!
  for _ in $(seq 50); do
    [ -S /dev/log ] && return 0
    sleep 0.1
  done
  return 1
}

# The service host's entries in the syslog capture $1, without the header
# ("<prio>date QuenvaleSvc[pid]: "), each prefixed with "I " or "E ".
# Facility daemon: priority 30 is information, 27 is error.
qv_svc_entries() {
  sed -n -e 's/^<30>.* QuenvaleSvc\[[0-9]*\]: /I /p' -e 's/^<27>.* QuenvaleSvc\[[0-9]*\]: /E /p' "$1"
}

# Waits until file $1 holds a line matching the extended pattern $2 (at most $3 tenths of a second).
qv_wait_line() {
  for _ in $(seq "${3:-100}"); do
    grep -Eq -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Waits at most $2 tenths of a second for process $1 to end; then its exit code is in QV_EXIT.
qv_wait_exit() {
  for _ in $(seq "${2:-100}"); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$1" 2>/dev/null && return 1
  QV_EXIT=0
  wait "$1" || QV_EXIT=$?
  return 0
}

# Ends the given processes (empty arguments are skipped) without job-control noise.
qv_end() {
  local p
  for p in "$@"; do
    [ -n "$p" ] && { kill -KILL "$p" && wait "$p"; } 2>/dev/null
  done
  return 0
}
