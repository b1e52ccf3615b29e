#!/usr/bin/env bash
# Times requests with a real Windows program (a small MinGW console program
# that appends a line to its file) through the whole system against the same
# program run by Wine directly, warm (Wine's server up) and cold (no server),
# side by side in one run on one prepared prefix. Prints a table of seconds
# (median, lowest, highest); asserts nothing.
#
#   bench/wine_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
if [[ ${1-} == --help ]]; then
  cat <<'USAGE'
usage: bench/wine_bench.sh [BUILD_DIR [RUNS]]
Times RUNS (default 5) of each, with the programs of BUILD_DIR/bin (default
build), on a throwaway prefix prepared by kelhub init --wine:
  - the first request after kelhub start (Wine's server starting meanwhile),
  - kelhub open --wait with the daemon up, requests 6 s apart (a user's pace),
  - the same requests back to back,
  - the program run by Wine directly while the daemon keeps its server up,
    6 s apart (the like of the requests 6 s apart) and back to back,
  - the program run by Wine directly with no server up (cold),
  - a working session: from a stopped daemon, six requests 25 s apart with
    the slot file as kelhub init writes it.
Then the goals, each with its margin: a request 6 s after the last costs at
most Wine's own warm run at that pace plus 0.150 s, and the first request
after kelhub start is within 0.500 s of Wine's own cold start (medians); in
the working session no request after the first is slower than Wine's warm
run plus 0.500 s, and their median is within that run plus 0.150 s (the
daemon and Wine's server stay up: no second cold start).
The program is BUILD_DIR/tests/wine/APPENDLN.EXE, else built here from
tests/wine/appendline.c with x86_64-w64-mingw32-gcc. Needs a Wine that runs
here (KELHUB_WINE, else the wine wrapper, else wine64). Asserts nothing.
USAGE
  exit 0
fi
build=${1:-build}
runs=${2:-5}
here=$(cd "$(dirname "$0")/.." && pwd)
[[ -x $build/bin/kelhub ]] || { echo "wine_bench: no $build/bin/kelhub; build it first" >&2; exit 1; }
bin=$(realpath "$build/bin")

work=$(mktemp -d)
export KELHUB_PREFIX=$work/prefix
export PATH=$bin:$PATH
cleanup() {
  kelhub stop --now >/dev/null 2>&1 || true
  [[ -n ${server-} ]] && WINEPREFIX=$KELHUB_PREFIX "$server" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/apps" "$work/docs"
exe=$work/apps/APPENDLN.EXE
if [[ -f $build/tests/wine/APPENDLN.EXE ]]; then
  cp "$build/tests/wine/APPENDLN.EXE" "$exe"
elif type -P x86_64-w64-mingw32-gcc >/dev/null; then
  x86_64-w64-mingw32-gcc -O2 -s -o "$exe" "$here/tests/wine/appendline.c"
else
  echo "wine_bench: no APPENDLN.EXE and no x86_64-w64-mingw32-gcc to build it" >&2
  exit 1
fi
chmod +x "$exe"

echo "preparing a prefix for Wine (kelhub init --wine; 20 seconds or more)" >&2
kelhub init --wine >"$work/init.log" 2>&1 || { cat "$work/init.log" >&2; exit 1; }
wine=${KELHUB_WINE:-$(sed -n 's/^wine=//p' "$KELHUB_PREFIX/kelhub-wine")}
server=$(dirname "$(realpath "$wine")")/wineserver
[[ -x $server ]] || server=$(dirname "$wine")/wineserver
[[ -x $server ]] || server=$(type -P wineserver)
ini=$KELHUB_PREFIX/drive_c/windows/KELHUB.INI
grep -q '^DmnTimeout=32767' "$ini" || echo "wine_bench: the slot file's DmnTimeout is not init's 32767" >&2
kelhub drive E: "$work/docs" >/dev/null
doc="$work/docs/Bench notes of a long name.txt"
: >"$doc"

now_ns() { date +%s%N; }
# Seconds of one command, its output dropped; the line count of the
# document tells that it ran. A run that failed is told with the end of its
# output and counts in no figure.
timed() {
  local start end
  start=$(now_ns)
  if ! "$@" >"$work/out" 2>&1; then
    echo "wine_bench: failed: $*:" >&2
    tail -n 3 "$work/out" >&2
    return 0
  fi
  end=$(now_ns)
  awk -v ns=$((end - start)) 'BEGIN { printf "%.3f\n", ns / 1e9 }'
}
# "median lowest highest" of the numbers on standard input; "-" for each
# where there are none (every run failed).
summary() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR == 0) { print "- | - | - |"; exit }
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2;
    printf "%.3f | %.3f | %.3f |\n", m, v[1], v[NR] }'
}
request() { kelhub open --wait --force "$exe" "$doc"; }
direct() { WINEPREFIX=$KELHUB_PREFIX WINEDEBUG=-all "$wine" "$exe" "$doc"; }
serverGone() {
  WINEPREFIX=$KELHUB_PREFIX "$server" -k >/dev/null 2>&1 || true
  WINEPREFIX=$KELHUB_PREFIX "$server" -w >/dev/null 2>&1 || true
}

# The first request after kelhub start, once per run: the daemon and its
# server are stopped in between.
: >"$work/first"
for ((i = 0; i < runs; i++)); do
  kelhub stop >/dev/null
  serverGone
  kelhub start >/dev/null
  timed request >>"$work/first"
done
: >"$work/paced" ; : >"$work/back"; : >"$work/warmpaced"; : >"$work/warm"; : >"$work/cold"
for ((i = 0; i < runs; i++)); do
  sleep 6
  timed request >>"$work/paced"
done
for ((i = 0; i < runs; i++)); do timed request >>"$work/back"; done
for ((i = 0; i < runs; i++)); do
  sleep 6
  timed direct >>"$work/warmpaced"
done
for ((i = 0; i < runs; i++)); do timed direct >>"$work/warm"; done
kelhub stop >/dev/null
for ((i = 0; i < runs; i++)); do
  serverGone
  timed direct >>"$work/cold"
done
# A working session: the daemon stopped, then six requests at a user's pace;
# the first starts the daemon.
: >"$work/session"
serverGone
for ((i = 0; i < 6; i++)); do
  ((i == 0)) || sleep 25
  timed request >>"$work/session"
done
lines=$(wc -l <"$doc")
expected=$((runs * 6 + 6))

echo "Wine: $wine; server: $server; $runs runs each; $lines of $expected lines appended"
echo
echo "| | median s | lowest | highest |"
echo "|---|---|---|---|"
echo "| first request after \`kelhub start\` (prepared prefix) | $(summary <"$work/first")"
echo "| \`kelhub open --wait\`, requests 6 s apart | $(summary <"$work/paced")"
echo "| the same requests back to back | $(summary <"$work/back")"
echo "| the program by Wine directly, server up, 6 s apart (warm) | $(summary <"$work/warmpaced")"
echo "| the same back to back | $(summary <"$work/warm")"
echo "| the program by Wine directly, no server (cold) | $(summary <"$work/cold")"
echo "| working session: the first of six requests 25 s apart | $(head -n 1 "$work/session" | summary)"
echo "| working session: the other five | $(tail -n +2 "$work/session" | summary)"
median() { summary | cut -d' ' -f1; }
# "goal: X s over Wine's own (at most M s): met" from two medians; a goal
# without figures on either side is neither met nor missed.
goal() {
  if [[ $1 == - || -z $1 || $2 == - || -z $2 ]]; then
    echo "$4: no figures (its runs failed; see above)"
    return
  fi
  awk -v a="$1" -v b="$2" -v m="$3" -v what="$4" \
    'BEGIN { d = a - b; printf "%s: %.3f s over Wine'"'"'s own (at most %.3f s): %s\n", what, d, m, d <= m ? "met" : "not met" }'
}
echo
goal "$(median <"$work/paced")" "$(median <"$work/warmpaced")" 0.150 "(a) a request 6 s after the last"
goal "$(median <"$work/first")" "$(median <"$work/cold")" 0.500 "(b) the first request after kelhub start"
warm=$(median <"$work/warmpaced")
goal "$(tail -n +2 "$work/session" | median)" "$warm" 0.150 "(c) the median of a working session's requests after the first"
goal "$(tail -n +2 "$work/session" | sort -n | tail -n 1)" "$warm" 0.500 "(d) the slowest of a working session's requests after the first"
