#!/usr/bin/env bash
# Checks the naming habits (types T, exception classes E, private fields F,
# arguments A) with clang-tidy over the program's sources, using the compile
# commands of an existing build folder (default build). Files may be named;
# without names every .cpp of the program is read.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${QV_TIDY_BUILD:-build}
if [ ! -f "$BUILD/compile_commands.json" ]; then
  echo "check-names: no $BUILD/compile_commands.json (build first)" >&2
  exit 2
fi
if [ $# -gt 0 ]; then
  FILES=("$@")
else
  mapfile -t FILES < <(git ls-files 'core/*.cpp' 'media/*.cpp' 'net/*.cpp' 'server/*.cpp' 'host/*.cpp' 'ui/*.cpp' |
    grep -v -- '-win\.cpp$')
fi
# Only files the build knows (a desktop file is skipped in a build without the desktop).
KNOWN=()
for f in "${FILES[@]}"; do
  if grep -qF "\"file\": \"$PWD/$f\"" "$BUILD/compile_commands.json"; then KNOWN+=("$f"); fi
done
echo "check-names: ${#KNOWN[@]} files"
printf '%s\0' "${KNOWN[@]}" |
  xargs -0 -n 4 -P "$(nproc)" clang-tidy -p "$BUILD" --quiet 2>/dev/null |
  grep -E 'error:|warning:' | sort -u >"$BUILD/check-names.txt" || true
if [ -s "$BUILD/check-names.txt" ]; then
  cat "$BUILD/check-names.txt"
  echo "check-names: names off the habits above" >&2
  exit 1
fi
echo "check-names: clean"
