#!/usr/bin/env bash
# Installs, checks the formatting and the names, builds and runs every test: a
# normal build with the desktop window and warnings as errors, then ASan+UBSan,
# then TSan over the threaded parts (server lifecycle, connections and the
# front, delivery, uploads, ZIP, throttling, share store, sessions, service host).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${QV_SKIP_INSTALL:-}" != 1 ]; then bash scripts/install-deps.sh; fi
if [ -f tests/e2e/package.json ]; then (cd tests/e2e && npm install --no-audit --no-fund --silent); fi
JOBS=$(nproc)
RETRIES=$(mktemp -d)
trap 'rm -rf "$RETRIES"' EXIT

# Runs ctest in build folder DIR for stage STAGE. A test that loses a race with
# the other job on a 2-core machine gets one more try; the ones that needed it
# are listed at the end of the stage, so a flaky test cannot hide.
run_ctest() {
  local stage=$1 dir=$2
  shift 2
  local log="$RETRIES/$stage.log"
  (cd "$dir" && ctest --output-on-failure -j"$JOBS" --repeat until-pass:2 "$@") 2>&1 | tee "$log"
  # Skipped tests are marked with *** too; only failures count.
  sed -nE 's/^.*Test +#[0-9]+: ([^ ]+) \.+\*\*\*(Failed|Timeout|Exception).*$/\1/p' "$log" |
    sort -u >"$RETRIES/$stage.retried"
  if [ -s "$RETRIES/$stage.retried" ]; then
    echo "== $stage: needed a second try:"
    sed 's/^/   /' "$RETRIES/$stage.retried"
  else
    echo "== $stage: no test needed a second try"
  fi
}

echo "== format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror

echo "== web client lint (ESLint, Prettier)"
bash scripts/lint-web.sh

echo "== build (warnings are errors)"
bash scripts/build.sh build -DQV_BUILD_UI=ON -DQV_WERROR=ON

echo "== rooms and names"
bash scripts/check-rooms.sh
bash scripts/check-names.sh

run_ctest normal build

echo "== ASan+UBSan"
bash scripts/build.sh build-asan -DQV_SANITIZE=address -DQV_BUILD_UI=OFF
LSAN_SUPP="$PWD/tests/lsan.supp"
ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions="$LSAN_SUPP" \
  run_ctest asan build-asan -E 'script_test_(e2e|package|desktop)'

echo "== TSan"
# ZipLarge writes 4 GiB, which says nothing about threads and takes minutes here.
TSAN_TARGETS=(test_lifecycle test_server_core test_front test_storage test_sessions test_service
  test_delivery test_upload test_zip test_throttle test_download_count test_upload_budget test_zip_crc test_thumbs test_tus)
TSAN_TESTS='^(Lifecycle|ServerCore[A-Za-z]*|Front|StorageTest|SessionsTest|Service|Delivery|Upload[A-Za-z]*|Zip(BuildTest|HttpTest|StoredHttpTest|Readers|TempFiles|Crc)|GlobalBucket|RangeFileStream|TokenBucket|DownloadCount|TusTest|DropBoxTest)\.|^Thumbs\.(ConcurrentMakers|RendersAtOnce|CacheKeeps)'
cmake -S . -B build-tsan -G Ninja -DQV_SANITIZE=thread -DQV_BUILD_UI=OFF >/dev/null
cmake --build build-tsan --target "${TSAN_TARGETS[@]}"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest tsan build-tsan -R "$TSAN_TESTS"

# A test that needed a second try in two stages is no accident of load.
TWICE=$(cat "$RETRIES"/*.retried | sort | uniq -d)
if [ -n "$TWICE" ]; then
  echo "== needed a second try in two stages (fix the race):"
  echo "$TWICE" | sed 's/^/   /'
  exit 1
fi
echo "== all stages passed"
