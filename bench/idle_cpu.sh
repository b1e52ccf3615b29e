#!/usr/bin/env bash
# Measures the CPU time that an idle keldmn uses (Pause=1: a tick every
# 1100 ms, nine slot reads a tick) over a given time, 60 seconds by default.
# Prints the numbers; asserts nothing.
#
#   bench/idle_cpu.sh [--large] [--pause N] [BUILD_DIR] [SECONDS]
#
# --large   the slot file is a 2 MB file of short lines (a section of padding
#           keys in front of the slots), which an idle daemon must not pay for
#           more than for a normal one
# --pause N Pause=N (a tick every N x 1000 + 100 ms); 1 by default
set -euo pipefail
if [[ ${1-} == --help ]]; then
  cat <<'USAGE'
usage: bench/idle_cpu.sh [--large] [--pause N] [BUILD_DIR [SECONDS]]
Measures the CPU time an idle keldmn (from BUILD_DIR/bin, default build) uses
with Pause=1 (or N) over SECONDS (default 60) on a throwaway prefix; --large
puts a 2 MB slot file of short lines in place. Prints the numbers, asserts
nothing.
USAGE
  exit 0
fi
large=0
pause=1
while [[ $# -gt 0 && $1 == --* ]]; do
  case $1 in
    --large) large=1; shift ;;
    --pause) pause=$2; shift 2 ;;
    *) echo "idle_cpu: unknown option $1" >&2; exit 2 ;;
  esac
done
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
ini=$prefix/drive_c/windows/KELHUB.INI
{
  printf '[Kel-Hub]\r\n'
  for k in 1 2 3 4 5 6 7 8 9; do printf 'App%s=\r\n' "$k"; done
  printf 'Pause=%s\r\nDmnTimeout=60\r\n' "$pause"
} >"$ini"
if ((large)); then
  # Padding lines "a=1" CR LF (5 bytes) in front, up to just under 2 MiB,
  # so every lookup of a slot passes over all of them.
  slots=$(cat "$ini")
  lines=$(((2 * 1024 * 1024 - 16 - $(stat -c %s "$ini")) / 5))
  {
    printf '[Padding]\r\n'
    awk -v n="$lines" 'BEGIN { for (i = 0; i < n; i++) printf "a=1\r\n" }'
    printf '%s' "$slots"
  } >"$ini.new"
  mv "$ini.new" "$ini"
fi
bytes=$(stat -c %s "$ini")

ticks=$(getconf CLK_TCK)
cd "$prefix/drive_c/windows"
# /N: the daemon must not close itself during the measurement.
KELHUB_PREFIX=$prefix "$keldmn" /N </dev/null >/dev/null 2>&1 &
pid=$!
sleep 3  # past its start and the first reads of the new file
cpu() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
start=$(cpu)
sleep "$seconds"
end=$(cpu)
rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$pid/status")
used=$((end - start))
period=$((pause * 1000 + 100))
awk -v u="$used" -v t="$ticks" -v s="$seconds" -v r="$rss" -v p="$pause" -v per="$period" -v b="$bytes" 'BEGIN {
  ms = u * 1000 / t
  printf "keldmn idle, Pause=%d, slot file %d bytes, %d s: %.0f ms CPU (user+system), %.3f%% of one core, %.2f ms a tick, RSS %d kB\n",
         p, b, s, ms, ms / (s * 10), ms / (s * 1000 / per), r
}'
