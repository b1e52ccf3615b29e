#!/usr/bin/env bash
# Measures the CPU time that an idle keldmn uses with Pause=1 (a tick every
# 1100 ms, nine slot reads a tick) over a given time, 60 seconds by default.
# Prints the numbers; asserts nothing.
#
#   bench/idle_cpu.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
if [[ ${1-} == --help ]]; then
  cat <<'USAGE'
usage: bench/idle_cpu.sh [BUILD_DIR [SECONDS]]
Measures the CPU time an idle keldmn (from BUILD_DIR/bin, default build) uses
with Pause=1 over SECONDS (default 60) on a throwaway prefix; prints the
numbers, asserts nothing.
USAGE
  exit 0
fi
build=${1:-build}
seconds=${2:-60}
[[ -x $build/bin/keldmn ]] || { echo "idle_cpu: no $build/bin/keldmn; build it first" >&2; exit 1; }
keldmn=$(realpath "$build/bin/keldmn")

prefix=$(mktemp -d)
pid=
cleanup() {
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -INT "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$prefix"
}
trap cleanup EXIT

# A prefix with drive C: and a slot file of nine empty slots.
mkdir -p "$prefix/drive_c/windows" "$prefix/dosdevices"
ln -s ../drive_c "$prefix/dosdevices/c:"
{
  printf '[Kel-Hub]\r\n'
  for k in 1 2 3 4 5 6 7 8 9; do printf 'App%s=\r\n' "$k"; done
  printf 'Pause=1\r\nDmnTimeout=60\r\n'
} >"$prefix/drive_c/windows/KELHUB.INI"

ticks=$(getconf CLK_TCK)
cd "$prefix/drive_c/windows"
# /N: the daemon must not close itself during the measurement.
KELHUB_PREFIX=$prefix "$keldmn" /N </dev/null >/dev/null 2>&1 &
pid=$!
sleep 1
cpu() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
start=$(cpu)
sleep "$seconds"
end=$(cpu)
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
used=$((end - start))
awk -v u="$used" -v t="$ticks" -v s="$seconds" -v r="$rss" 'BEGIN {
  ms = u * 1000 / t
  printf "keldmn idle, Pause=1, %d s: %.0f ms CPU (user+system), %.3f%% of one core, %.2f ms a tick, RSS %d kB\n",
         s, ms, ms / (s * 10), ms / (s * 1000 / 1100), r
}'
