#!/usr/bin/env bash
# Builds into the given directory (default build) and runs every test with
# ctest. Extra arguments go to cmake's configure step. On a terminal one
# progress line rewrites itself (configuring, building, tests passed); in a
# pipe each stage is one line. Then only what needs reading: each test that
# did not pass, with its output, each test that was skipped, with the reason
# its output gives, and ctest's closing count as the last line (the full
# results stay in BUILD_DIR/Testing/Temporary/LastTest.log). Exits non-zero
# when the build or a test fails.
set -euo pipefail
if [[ ${1-} == --help ]]; then
  cat <<'USAGE'
usage: scripts/test.sh [BUILD_DIR [CMAKE_OPTION...]]
Builds a Debug build into BUILD_DIR (default build; the options go to cmake,
e.g. -DKEL_SANITIZE=ON or -DCMAKE_BUILD_TYPE=Release; Ninja when installed)
and runs every test with ctest. Prints each test that did not pass, with its
output, each skipped test with its reason, and the closing count; exits
non-zero when the build or a test fails.
USAGE
  exit 0
fi
cd "$(dirname "$0")/.."
. scripts/progress.sh
dir=${1:-build}
shift || true
jobs=$(nproc 2>/dev/null || echo 2)
configure_and_build "$dir" -DCMAKE_BUILD_TYPE=Debug "$@"

# Each test makes its own prefix; this one (never created) keeps anything that
# forgets to off the user's own ~/.kelhub.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export KELHUB_PREFIX=$tmp/no-prefix

# ctest's "Start" lines, the lines of tests that passed or were skipped and
# its closing lines are left out here (a counter on a terminal); the skipped
# tests and the closing count follow below.
stage "running the tests"
status=0
ctest --test-dir "$dir" --output-on-failure -j "$jobs" 2>&1 | tee "$tmp/ctest.out" | awk -v tty="$progress_tty" '
  BEGIN { shown = tty }  # the stage line
  /^ +Start +[0-9]+: / || /^Internal ctest changing into directory/ || /^Test project / { next }
  /^Errors while running CTest$/ { next }
  /^ *[0-9]+\/[0-9]+ Test +#[0-9]+: .*(Passed|\*\*\*Skipped) +[0-9.]+ sec$/ {
    if (tty) { printf "\r\033[Ktests: %s done", $1; shown = 1; fflush() }
    next
  }
  /^[0-9]+% tests passed/ { closing = 1 }
  closing { next }
  # Blank lines wait for a line to separate (none before the closing lines).
  /^$/ { blanks++; next }
  {
    if (shown) { printf "\r\033[K"; shown = 0 }
    for (; blanks > 0; blanks--) print ""
    print
    fflush()
  }' || status=$?
stage_done

# The skipped tests (ctest lists them as not run) with the reason their
# output gives: GoogleTest prints "FILE:LINE: Skipped" and the message.
awk -v lastlog="$dir/Testing/Temporary/LastTest.log" '
  BEGIN {
    while ((getline line < lastlog) > 0) {
      if (line ~ /^[0-9]+\/[0-9]+ Testing: /) { name = line; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); grab = 0; continue }
      if (line ~ /: Skipped$/) { grab = 1; continue }
      if (grab && (line ~ /^\[  SKIPPED \]/ || line == "<end of output>")) { grab = 0; continue }
      if (grab) why[name] = why[name] (why[name] == "" ? "" : " ") line
    }
  }
  /^The following tests did not run:/ { list = 1; next }
  list && /^\t *[0-9]+ - / {
    test = $0
    sub(/^\t *[0-9]+ - /, "", test)
    kind = test
    sub(/ \([^()]*\)$/, "", test)
    sub(/^.* \(/, "", kind)
    sub(/\)$/, "", kind)
    reason = (test in why && why[test] != "") ? why[test] : "no reason given"
    if (!count++) print "skipped or not run:"
    printf "  %s (%s): %s\n", test, kind, reason
    next
  }
  list { list = 0 }
' "$tmp/ctest.out"
# The failed tests by name, then the closing count, last.
awk '/^The following tests FAILED:/ { show = 1; print; next } show && /^\t/ { print; next } { show = 0 }' "$tmp/ctest.out"
grep -E '^[0-9]+% tests passed' "$tmp/ctest.out" || echo "ctest gave no count (status $status)"
exit "$status"
