#!/usr/bin/env bash
# Times kel filing a request into a typical slot file (a section, nine slots,
# three of them taken, the two settings) against a process that does nothing
# (/bin/true), both started the same way the same number of times, and prints
# the two times and their ratio. The command processor that kel starts is
# /bin/true too, so only kel's own work is measured. Asserts nothing.
#
#   bench/kel_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
if [[ ${1-} == --help ]]; then
  cat <<'USAGE'
usage: bench/kel_bench.sh [BUILD_DIR [RUNS]]
Times RUNS (default 200) runs of kel (from BUILD_DIR/bin, default build)
filing a request into a typical slot file against as many runs of a process
that does nothing, and prints the two times and their ratio; asserts nothing.
USAGE
  exit 0
fi
build=${1:-build}
runs=${2:-200}
[[ -x $build/bin/kel ]] || { echo "kel_bench: no $build/bin/kel; build it first" >&2; exit 1; }
kel=$(realpath "$build/bin/kel")
true_bin=$(type -P true)
true_bin=$(realpath "$true_bin")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KELHUB_PREFIX=$work/prefix
cd "$work"
cp "$true_bin" cmd.exe
{
  printf '[Kel-Hub]\r\n'
  printf 'App1=C:\\APPS\\EDIT.EXE "E:\\Docs\\Long name one.txt"\r\n'
  printf 'App2=C:\\APPS\\EDIT.EXE "E:\\Docs\\Long name two.txt"\r\n'
  printf 'App3=C:\\123W\\123W.EXE E:\\Sheets\\Budget2024.wk4\r\n'
  for k in 4 5 6 7 8 9; do printf 'App%s=\r\n' "$k"; done
  printf 'Pause=1\r\nDmnTimeout=60\r\n'
} > typical.ini

now_ns() { date +%s%N; }

# Each round puts the typical file back first, in both loops alike, so kel
# always files into slot 4.
measure() {
  local start end i
  start=$(now_ns)
  for ((i = 0; i < runs; i++)); do
    cp typical.ini kelhub.ini
    "$@" >/dev/null
  done
  end=$(now_ns)
  echo $(((end - start) / runs))
}

# Warm up the page cache and the binaries.
measure "$true_bin" >/dev/null
kel_ns=$(measure "$kel" 'C:\APPS\EDIT.EXE' 'E:\Docs\Long name four.txt')
grep -q 'App4=C:\\APPS\\EDIT.EXE "E:\\Docs\\Long name four.txt"' kelhub.ini ||
  { echo "kel_bench: kel did not file the request" >&2; exit 1; }
true_ns=$(measure "$true_bin" 'C:\APPS\EDIT.EXE' 'E:\Docs\Long name four.txt')


awk -v k="$kel_ns" -v t="$true_ns" -v n="$runs" 'BEGIN {
  printf "runs: %d\n", n
  printf "kel (file a request, start cmd.exe): %.3f ms per run\n", k / 1e6
  printf "/bin/true:                            %.3f ms per run\n", t / 1e6
  printf "ratio kel / true: %.2f\n", k / t
}'
