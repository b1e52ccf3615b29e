#!/usr/bin/env bash
# Serves real requests through the whole road (kelhub, kel, cmd, KELD.CMD,
# keldmn, boxhop, KELHUB.CMD) on a throwaway prefix, for a 1 KB, a 50 MB and
# a 200 MB file, and prints for each:
#   open -> start   from `kelhub open` to the program's start
#   end -> back     from the program's end to the long file updated (the
#                   long path holds the edit and the short copy is gone)
# each beside `cp` + `sync` of the same file measured in the same run, and the
# ratio; each size twice: a long file with one name (written back by a
# rename) and one with a second hard link (written into the file itself,
# after a copy of its content is kept). The way column tells which way each
# run took, from the long file's inode before and after (rename: another
# inode; in place: the same, both names holding the edit). Then nine 50 MB
# requests filed at once: from the first `kelhub open` to all nine programs
# running (each keeps running until all nine are), beside `cp` + `sync` of
# the nine files; at the end the median of each over the runs. The daemon
# polls at Pause=1, as a user's does. Asserts nothing.
#
#   bench/road_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
if [[ ${1:-} == --help ]]; then
  echo "usage: bench/road_bench.sh [BUILD_DIR [RUNS]]"
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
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
# Ends the benchmark when a request takes two minutes (the log tells why).
late() {
  ((SECONDS < deadline)) && return
  echo "road_bench: no write-back within 120 s; see $KELHUB_PREFIX/log/kelhub.log:" >&2
  tail -n 5 "$KELHUB_PREFIX/log/kelhub.log" >&2
  exit 1
}
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }

kelhub init >/dev/null
mkdir -p "$work/docs/Bench Files" "$KELHUB_PREFIX/drive_c/apps"
kelhub drive E: "$work/docs" >/dev/null
# The program notes when it starts, appends a line, and notes when it ends.
cat >"$KELHUB_PREFIX/drive_c/apps/stamp.exe" <<'PROG'
#!/bin/sh
date +%s.%N >"$KELHUB_PREFIX/started"
file=$(kelpath "$1") || exit 1
printf '%s\n' "$file" >"$KELHUB_PREFIX/copy"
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

# One line of the table, also kept for the medians at the end.
row() {
  printf '%-8s %-9s %-14s %9s %9s %7s\n' "$1" "$2" "$3" "$4" "$5" \
    "$(awk -v a="$4" -v b="$5" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')" | tee -a "$work/rows"
}
mkdir -p "$work/links"
printf '%-8s %-9s %-14s %9s %9s %7s\n' size way step road_s cp_sync_s ratio
for size in 1K 50M 200M; do
  for linked in no yes; do
    for _ in $(seq "$runs"); do
      doc="$work/docs/Bench Files/Bench file $size.txt"
      link="$work/links/Bench file $size.txt"
      # A new file each run: a second name left from the last run would
      # give the next one's file a second name too.
      rm -f "$doc" "$link"
      head -c "$size" /dev/urandom >"$doc" 2>/dev/null || head -c "$(numfmt --from=iec "$size")" /dev/urandom >"$doc"
      [[ $linked == yes ]] && ln "$doc" "$link"
      inode=$(stat -c %i "$doc")
      sync
      t0=$(now)
      cp "$doc" "$work/cp.tmp" && sync
      cp_s=$(sub "$(now)" "$t0")
      rm -f "$work/cp.tmp" "$KELHUB_PREFIX/started" "$KELHUB_PREFIX/ended" "$KELHUB_PREFIX/copy"
      touch "$work/mark"
      t0=$(now)
      kelhub open "$KELHUB_PREFIX/drive_c/apps/stamp.exe" "$doc" >/dev/null
      deadline=$((SECONDS + 120))
      until [[ -s $KELHUB_PREFIX/ended ]]; do nap; late; done
      read -r copy <"$KELHUB_PREFIX/copy"
      # Written back: the long path holds the edit, and the copy is gone (by
      # the rename itself, or once the write into the long file is flushed).
      until [[ $doc -nt $work/mark && ! -e $copy ]]; do nap; late; done
      t3=$(now)
      t1=$(cat "$KELHUB_PREFIX/started")
      t2=$(cat "$KELHUB_PREFIX/ended")
      # Which way it took, told by the files, not by what was asked.
      read -r now_inode links < <(stat -c '%i %h' "$doc")
      if [[ $now_inode != "$inode" ]]; then
        way=rename
      elif [[ $links == 2 ]] && cmp -s "$doc" "$link" && [[ $(tail -c 8 "$doc" | od -An -c | tr -d ' ') == 'edited\r\n' ]]; then
        way=in-place
      else
        way=unknown
        echo "road_bench: $size: the long file kept its inode but does not hold the edit under both names" >&2
      fi
      row "$size" "$way" "open->start" "$(sub "$t1" "$t0")" "$cp_s"
      row "$size" "$way" "end->back" "$(sub "$t3" "$t2")" "$cp_s"
      # Let the write-back finish before the next file.
      sleep 0.3
    done
  done
done
# The helper's own word for each in-place write-back ("back into").
echo "in-place write-backs in the log: $(cat "$KELHUB_PREFIX"/log/kelhub.log* | grep -c 'back into .*/Bench file' || true)"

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
row "9x50M" - "open->9-run" "$nine_s" "$cp_s"
# The median of each size, way and step over its runs (its road and its
# cp + sync each the median of their own; the ratio is of the two).
echo
echo "medians of $runs runs:"
awk '
  function med(a, k, m,   i, j, t, v) {
    for (i = 1; i <= m; i++) v[i] = a[k, i]
    for (i = 2; i <= m; i++) for (j = i; j > 1 && v[j - 1] > v[j]; j--) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t }
    return m % 2 ? v[(m + 1) / 2] : (v[m / 2] + v[m / 2 + 1]) / 2
  }
  { k = $1 " " $2 " " $3; if (!(k in n)) { order[++keys] = k; f1[k] = $1; f2[k] = $2; f3[k] = $3 }
    n[k]++; r[k, n[k]] = $4 + 0; c[k, n[k]] = $5 + 0 }
  END { for (i = 1; i <= keys; i++) { k = order[i]; a = med(r, k, n[k]); b = med(c, k, n[k])
    printf "%-8s %-9s %-14s %9.3f %9.3f %7.2f\n", f1[k], f2[k], f3[k], a, b, (b > 0 ? a / b : 0) } }' "$work/rows"
sleep 1
