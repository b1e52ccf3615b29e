#!/usr/bin/env bash
# Serves real requests through the whole road (kelhub, kel, cmd, KELD.CMD,
# keldmn, boxhop, KELHUB.CMD) on a throwaway prefix, for a 1 KB, a 50 MB and
# a 200 MB file, and prints for each:
#   open -> start   from `kelhub open` to the program's start
#   end -> back     from the program's end to the long file updated
# each beside `cp` + `sync` of the same file measured in the same run, and the
# ratio; then nine 50 MB requests filed at once: from the first `kelhub open`
# to all nine programs running (each keeps running until all nine are), beside
# `cp` + `sync` of the nine files. The
# daemon polls at Pause=1, as a user's does. Asserts nothing.
#
#   bench/road_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
if [[ ${1:-} == --help ]]; then
  echo "usage: bench/road_bench.sh [BUILD_DIR [RUNS]]"
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
build=${1:-build}
runs=${2:-3}
[[ -x $build/bin/kelhub ]] || { echo "road_bench: no $build/bin/kelhub; build it first" >&2; exit 1; }
bin=$(realpath "$build/bin")

work=$(mktemp -d)
export KELHUB_PREFIX=$work/prefix
export PATH=$bin:$PATH
unset COMSPEC KELCOPY_FAULT
trap '"$bin/kelhub" stop --now >/dev/null 2>&1 || "$bin/kelhub" stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

now() { date +%s.%N; }
# Waits that start no process: a process started every few milliseconds
# would take the CPU that the road being measured needs.
mkfifo "$work/nap"
exec 7<>"$work/nap"
nap() { read -r -t 0.005 -u 7 _ || true; }
count() { local f=("$1"/*); [[ -e ${f[0]} ]] && echo ${#f[@]} || echo 0; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

kelhub init >/dev/null
mkdir -p "$work/docs/Bench Files" "$KELHUB_PREFIX/drive_c/apps"
kelhub drive E: "$work/docs" >/dev/null
# The program notes when it starts, appends a line, and notes when it ends.
cat >"$KELHUB_PREFIX/drive_c/apps/stamp.exe" <<'PROG'
#!/bin/sh
date +%s.%N >"$KELHUB_PREFIX/started"
file=$(kelpath "$1") || exit 1
printf 'edited\r\n' >>"$file"
date +%s.%N >"$KELHUB_PREFIX/ended"
PROG
# For the nine at once: each notes when it starts, then keeps running, as an
# editor does while the user works, until the benchmark lets the nine go
# (opening the pipe waits for a writer, reading it for the writer's close).
cat >"$KELHUB_PREFIX/drive_c/apps/nine.exe" <<'PROG'
#!/bin/sh
date +%s.%N >"$KELHUB_PREFIX/nine/$$"
read -r _ <"$KELHUB_PREFIX/nine.go" || true
PROG
chmod +x "$KELHUB_PREFIX/drive_c/apps/nine.exe"
chmod +x "$KELHUB_PREFIX/drive_c/apps/stamp.exe"
# Warm the daemon up so its start is not counted.
kelhub start >/dev/null 2>&1 || true

printf '%-8s %-14s %9s %9s %7s\n' size step road_s cp_sync_s ratio
for size in 1K 50M 200M; do
  for run in $(seq "$runs"); do
    doc="$work/docs/Bench Files/Bench file $size.txt"
    head -c "$size" /dev/urandom >"$doc" 2>/dev/null || head -c "$(numfmt --from=iec "$size")" /dev/urandom >"$doc"
    sync
    t0=$(now)
    cp "$doc" "$work/cp.tmp" && sync
    cp_s=$(sub "$(now)" "$t0")
    rm -f "$work/cp.tmp" "$KELHUB_PREFIX/started" "$KELHUB_PREFIX/ended"
    touch "$work/mark"
    t0=$(now)
    kelhub open "$KELHUB_PREFIX/drive_c/apps/stamp.exe" "$doc" >/dev/null
    until [[ -s $KELHUB_PREFIX/ended ]]; do nap; done
    until [[ $doc -nt $work/mark ]]; do nap; done
    t3=$(now)
    t1=$(cat "$KELHUB_PREFIX/started")
    t2=$(cat "$KELHUB_PREFIX/ended")
    open_s=$(sub "$t1" "$t0")
    back_s=$(sub "$t3" "$t2")
    printf '%-8s %-14s %9s %9s %7s\n' "$size" "open->start" "$open_s" "$cp_s" \
      "$(awk -v a="$open_s" -v b="$cp_s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
    printf '%-8s %-14s %9s %9s %7s\n' "$size" "end->back" "$back_s" "$cp_s" \
      "$(awk -v a="$back_s" -v b="$cp_s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
    # Let the write-back finish before the next file.
    sleep 0.3
  done
done

# Nine requests of 50 MB filed at once.
mkdir -p "$KELHUB_PREFIX/nine" "$work/docs/Nine"
mkfifo "$KELHUB_PREFIX/nine.go"
for i in 1 2 3 4 5 6 7 8 9; do head -c 50M /dev/urandom >"$work/docs/Nine/Nine file $i.txt"; done
sync
t0=$(now)
for i in 1 2 3 4 5 6 7 8 9; do cp "$work/docs/Nine/Nine file $i.txt" "$work/cp$i.tmp"; done
sync
cp_s=$(sub "$(now)" "$t0")
rm -f "$work"/cp?.tmp
t0=$(now)
for i in 1 2 3 4 5 6 7 8 9; do
  kelhub open "$KELHUB_PREFIX/drive_c/apps/nine.exe" "$work/docs/Nine/Nine file $i.txt" >/dev/null &
done
until (( $(count "$KELHUB_PREFIX/nine") >= 9 )); do nap; done
last=$(cat "$KELHUB_PREFIX"/nine/* | sort -n | tail -1)
nine_s=$(sub "$last" "$t0")
# Let the nine end: each is past its note, so each opens the pipe while it is
# held open here, and reads its end when it is closed.
exec 8<>"$KELHUB_PREFIX/nine.go"
sleep 0.5
exec 8>&-
wait
printf '%-8s %-14s %9s %9s %7s\n' "9x50M" "open->9 run" "$nine_s" "$cp_s" \
  "$(awk -v a="$nine_s" -v b="$cp_s" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')"
sleep 1
