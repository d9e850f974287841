#!/usr/bin/env bash
# Configures and builds into DIR (default build) with extra CMake arguments.
set -euo pipefail
cd "$(dirname "$0")/.."
DIR=${1:-build}; shift || true
cmake -S . -B "$DIR" -G Ninja "$@" >/dev/null
cmake --build "$DIR"
