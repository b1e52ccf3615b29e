#!/usr/bin/env bash
# Builds into the given directory (default build) and runs every test with
# ctest. Extra arguments go to cmake's configure step. Prints the build's
# progress, then only what needs reading: each test that did not pass, with
# its output, and ctest's closing count (the full list of results stays in
# BUILD_DIR/Testing/Temporary/LastTest.log). Exits non-zero when a test fails.
set -euo pipefail
if [[ ${1-} == --help ]]; then
  cat <<'USAGE'
usage: scripts/test.sh [BUILD_DIR [CMAKE_OPTION...]]
Builds a Debug build into BUILD_DIR (default build; the options go to cmake,
e.g. -DKEL_SANITIZE=ON or -DCMAKE_BUILD_TYPE=Release) and runs every test with
ctest. Prints each test that did not pass, with its output, and the closing
count; exits non-zero when a test fails.
USAGE
  exit 0
fi
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug "$@" >/dev/null
cmake --build "$dir" -j "$jobs"

# Each test makes its own prefix; this one (never created) keeps anything that
# forgets to off the user's own ~/.kelhub.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export KELHUB_PREFIX=$tmp/no-prefix

# ctest's "Start" lines and the lines of tests that passed are left out; on a
# terminal a counter shows the progress instead.
tty=0
[[ -t 1 ]] && tty=1
echo "== running the tests"
ctest --test-dir "$dir" --output-on-failure -j "$jobs" | awk -v tty="$tty" '
  /^ +Start +[0-9]+: / { next }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .* Passed +[0-9.]+ sec$/ {
    if (tty) { printf "\r%s passed", $1; shown = 1; fflush() }
    next
  }
  {
    if (shown) { printf "\r\033[K"; shown = 0 }
    print
    fflush()
  }'
