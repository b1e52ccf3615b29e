#!/usr/bin/env bash
# Builds into the given directory (default build) and runs every test.
# Extra arguments go to cmake's configure step.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
export KELHUB_PREFIX=$(mktemp -d)/no-prefix
ctest --test-dir "$dir" --output-on-failure -j "$jobs"
