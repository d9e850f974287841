#!/usr/bin/env bash
# Installs, builds and runs every test: a normal build with the desktop window, then ASan+UBSan.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QV_SKIP_INSTALL:-}" != 1 ]; then bash scripts/install-deps.sh; fi
if [ -f tests/e2e/package.json ]; then (cd tests/e2e && npm install --no-audit --no-fund --silent); fi
JOBS=$(nproc)
bash scripts/build.sh build -DQV_BUILD_UI=ON
(cd build && ctest --output-on-failure -j"$JOBS")
bash scripts/build.sh build-asan -DQV_SANITIZE=address
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure -j"$JOBS" -E 'script_test_e2e')
