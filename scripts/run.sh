#!/usr/bin/env bash
# Installs, builds and runs the server in the foreground. The data folder is
# the build folder beside the executable (config, shares, logs, web client).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh build-run -DCMAKE_BUILD_TYPE=Release -DQV_BUILD_TESTS=OFF
exec ./build-run/quenvale /service
