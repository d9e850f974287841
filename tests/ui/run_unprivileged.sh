#!/bin/sh
# Runs a desktop test again as an ordinary user when ctest runs as root, so
# the steps that need a rights prompt are covered on such machines too.
[ "$(id -u)" = 0 ] || exit 77
command -v setpriv >/dev/null 2>&1 || exit 77
exec setpriv --reuid=65534 --regid=65534 --clear-groups env HOME=/tmp TMPDIR=/tmp "$@"
