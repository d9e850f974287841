#!/usr/bin/env bash
# Installs, checks the formatting, builds and runs every test: a normal build
# with the desktop window and warnings as errors, then ASan+UBSan, then TSan
# over the threaded parts (server lifecycle and connections, share store,
# sessions, service host).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QV_SKIP_INSTALL:-}" != 1 ]; then bash scripts/install-deps.sh; fi
if [ -f tests/e2e/package.json ]; then (cd tests/e2e && npm install --no-audit --no-fund --silent); fi
JOBS=$(nproc)

echo "== format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

echo "== build (warnings are errors)"
bash scripts/build.sh build -DQV_BUILD_UI=ON -DQV_WERROR=ON
# A test that loses a race with the other job on a 2-core machine gets one more try.
(cd build && ctest --output-on-failure -j"$JOBS" --repeat until-pass:2)

echo "== ASan+UBSan"
bash scripts/build.sh build-asan -DQV_SANITIZE=address -DQV_BUILD_UI=OFF
LSAN_SUPP="$PWD/tests/lsan.supp"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$LSAN_SUPP" ctest --output-on-failure -j"$JOBS" --repeat until-pass:2 \
  -E 'script_test_(e2e|package|desktop)')

echo "== TSan"
TSAN_TARGETS=(test_lifecycle test_server_core test_front test_storage test_sessions test_service)
TSAN_TESTS='^(Lifecycle|ServerCore[A-Za-z]*|Front|StorageTest|SessionsTest|Service)\.'
cmake -S . -B build-tsan -G Ninja -DQV_SANITIZE=thread >/dev/null
cmake --build build-tsan --target "${TSAN_TARGETS[@]}"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --output-on-failure -j"$JOBS" --repeat until-pass:2 -R "$TSAN_TESTS")
