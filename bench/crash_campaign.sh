#!/usr/bin/env bash
# A crash campaign on the built programs: serves real requests on a throwaway
# prefix, kills one part of the road at a random moment of each (the copy
# helper kelcopy while it stages or writes back, the boxhop/cmd chain, the
# program, the daemon), recovers as a user would (`kelhub start` when the
# daemon is gone, nothing else) and counts what went wrong:
#
#   torn        a long file that is neither its old content nor that content
#               followed by whole edits
#   lost        an edit the program saved that is neither in the long file nor
#               in the file the outcome names
#   twice       a program run twice for one request, or one edit in the file
#               twice
#   no-outcome  a request without exactly one recorded outcome
#   wrong-place an outcome that names the wrong place ("written back" without
#               the edit, "unchanged" after a save, a kept copy that is not
#               there or does not hold the edit)
#   left        anything left behind once the request is over: files in the
#               drive's root, copy records, temporary files, moved-aside files
#   wrong-person a long file that holds another person's document (another
#               request's, another prefix's, another user's text), or that
#               another user came to own
#
# The programs: one that appends a line; one that keeps its file open and
# saves through it twice, as an editor does; one that crashes (SIGSEGV) after
# its edit; one that saves its whole file anew with the edit first. Files of
# 1 KB, and of 50 MB in one run of five. One long file in three has a second
# name (a hard link beside it), which the write-back keeps by writing into the
# file itself; both names must then hold the same whole content. One kill in
# seven (kelcopy-mid) releases the helper held before its write and kills it
# as soon as the long file's first line is the edit, on a 50 MB file with a
# second name that the program saved anew: while it writes into the long file
# itself ("midway" counts the kills after which the long file held neither
# its old content nor the new).
#
#   bench/crash_campaign.sh [--runs N] [--minutes M] [--build DIR] [--seed S]
#   bench/crash_campaign.sh --parallel N P [--build DIR]
#   bench/crash_campaign.sh --roads N [--build DIR] [--road NAME]...
#
# --kind NAME kills only that part in every run (kelcopy-stage, kelcopy-back,
# kelcopy-mid, chain, program, daemon, none).
# --keep leaves the throwaway folder (the prefixes, their logs and run/
# records) for a look at what went wrong, and says where it is.
# --parallel files N requests from P parallel submitters (`kelhub open
# --wait`, each on files of its own; a request told "all nine slots are
# taken" is filed again) and counts the same faults.
# --roads walks each of these roads N times (--road: only those named), each
# on prefixes of its own, every wait bounded (a request that hangs counts as
# without an outcome and is ended):
#   shared    two prefixes map one team folder; two files of one short name
#             are open at once, one through each
#   user      another user (uid 65534) replaces the short copy in a shared
#             root (mode 0777, no sticky bit) while the program runs (as
#             root only; skipped with the reason otherwise); the edit goes
#             with the replaced copy, which the answer must say: that is
#             reported, not counted as lost, and the other user's file is
#             theirs to remove
#   lostlock  run/KELDMN.lock, or all of run/, removed while a program runs;
#             a second request is filed meanwhile
#   kelr      kelr empties the slots while a program runs
#   device    the long file is a link to /dev/zero, or is swapped for one
#             while the program runs
#   full      the prefix on a small tmpfs, filled while the program runs and
#             freed a little later (where mount works; skipped otherwise)
# Exits 0 when every count is 0, 1 otherwise. Bounded in count and in time.
set -uo pipefail
usage() { sed -n '2,64p' "$0" | sed 's/^# \{0,1\}//'; }
build=build runs=300 minutes=40 seed=$$ parallel=0 workers=16 verbose=0 roads=0 only="" keep=0 only_kind=""
while (($#)); do
  case $1 in
    --help) usage; exit 0 ;;
    --runs) runs=$2; shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --verbose) verbose=1; shift ;;
    --keep) keep=1; shift ;;
    --kind) only_kind=$2; shift 2 ;;
    --parallel) parallel=$2; workers=$3; shift 3 ;;
    --roads) roads=$2; shift 2 ;;
    --road) only+=" $2 "; shift 2 ;;
    *) echo "crash_campaign: unknown word $1" >&2; usage >&2; exit 2 ;;
  esac
done
[[ -x $build/bin/kelhub ]] || { echo "crash_campaign: no $build/bin/kelhub; build it first" >&2; exit 2; }
bin=$(realpath "$build/bin")
RANDOM=$seed

work=$(mktemp -d)
export KELHUB_PREFIX=$work/prefix CRASH_WORK=$work
export PATH=$bin:$PATH
unset COMSPEC KELCOPY_FAULT
cleanup() {
  declare -F roads_cleanup >/dev/null && roads_cleanup
  "$bin/kelhub" stop --now >/dev/null 2>&1
  for p in $(ours keldmn) $(ours kelcopy); do kill -9 "$p" 2>/dev/null; done
  if ((keep)); then echo "crash_campaign: kept $work"; else rm -rf "$work"; fi
}
trap cleanup EXIT

# Process ids of our prefix's processes with the command name $1 (only
# builtins past pgrep: the parts live for milliseconds).
ours() {
  local p e
  for p in $(pgrep -x "$1"); do
    mapfile -d '' -t e 2>/dev/null <"/proc/$p/environ" || continue
    for e in "${e[@]}"; do [[ $e == "KELHUB_PREFIX=$KELHUB_PREFIX" ]] && { echo "$p"; break; }; done
  done
}
# The first of ours with command name $1 whose arguments hold $2, else "".
oneOf() {
  local p
  for p in $(ours "$1"); do
    local a=()
    mapfile -d '' -t a 2>/dev/null <"/proc/$p/cmdline"
    if [[ -z ${2:-} || " ${a[*]} " == *"$2"* ]]; then echo "$p"; return; fi
  done
}
ms() { echo $(($(date +%s%N) / 1000000)); }
nap() { sleep "0.00$((RANDOM % 10))"; }

kelhub init >/dev/null || exit 2
ini=$KELHUB_PREFIX/drive_c/windows/KELHUB.INI
sed -i 's/^Pause=1\r$/Pause=0\r/; s/^DmnTimeout=32767\r$/DmnTimeout=600\r/' "$ini"
docs=$work/docs
mkdir -p "$docs/Crash Test" "$KELHUB_PREFIX/drive_c/apps"
kelhub drive E: "$docs" >/dev/null
apps=$KELHUB_PREFIX/drive_c/apps

# The programs note each run and each save outside the prefix's drives.
cat >"$apps/append.exe" <<'PROG'
#!/bin/sh
id=$(cat "$CRASH_WORK/id")
echo "$id" >>"$CRASH_WORK/ran"
file=$(kelpath "$1") || exit 1
printf 'edit %s\r\n' "$id" >>"$file" && echo "$id edit" >>"$CRASH_WORK/saved"
PROG
cat >"$apps/holder.exe" <<'PROG'
#!/bin/sh
id=$(cat "$CRASH_WORK/id")
echo "$id" >>"$CRASH_WORK/ran"
file=$(kelpath "$1") || exit 1
exec 3>>"$file"
printf 'save1 %s\r\n' "$id" >&3 && echo "$id save1" >>"$CRASH_WORK/saved"
sleep 0.4
printf 'save2 %s\r\n' "$id" >&3 && echo "$id save2" >>"$CRASH_WORK/saved"
PROG
cat >"$apps/crash.exe" <<'PROG'
#!/bin/sh
id=$(cat "$CRASH_WORK/id")
echo "$id" >>"$CRASH_WORK/ran"
file=$(kelpath "$1") || exit 1
printf 'edit %s\r\n' "$id" >>"$file" && echo "$id edit" >>"$CRASH_WORK/saved"
kill -SEGV $$
PROG
# Saves its whole file anew with the edit first, as an editor does: a write
# into the long file itself stopped midway then leaves neither content.
cat >"$apps/prepend.exe" <<'PROG'
#!/bin/sh
id=$(cat "$CRASH_WORK/id")
echo "$id" >>"$CRASH_WORK/ran"
file=$(kelpath "$1") || exit 1
{ printf 'edit %s\r\n' "$id" && cat "$file"; } >"$CRASH_WORK/prepend.tmp" &&
  cat "$CRASH_WORK/prepend.tmp" >"$file" && echo "$id edit" >>"$CRASH_WORK/saved"
PROG
cat >"$apps/par.exe" <<'PROG'
#!/bin/sh
file=$(kelpath "$1") || exit 1
printf 'edit %s %s\r\n' "$$" "$1" >>"$file"
PROG
chmod +x "$apps"/*.exe
touch "$work/ran" "$work/saved"
((roads > 0)) || head -c 50M /dev/urandom >"$work/big" 2>/dev/null

declare -A count=([torn]=0 [lost]=0 [twice]=0 [no-outcome]=0 [wrong-place]=0 [left]=0 [wrong-person]=0)
declare -A hits=()
fault() {
  count[$1]=$((count[$1] + 1))
  echo "  run $2: $1: $3"
}

# Whether the request is over: no slot holds a value, no copy is recorded and
# no copy helper is at work.
settled() {
  grep -q $'^App[1-9]=[^\r]' "$ini" && return 1
  compgen -G "$KELHUB_PREFIX/run/copies/*.rec" >/dev/null && return 1
  [[ -n $(oneOf kelcopy " hub ") ]] && return 1
  return 0
}

# Everything left of ours once the requests are over.
leftovers() {
  local f
  for f in "$docs"/* "$docs"/.[!.]*; do
    [[ -e $f || -L $f ]] || continue
    [[ $f == "$docs/Crash Test" ]] || echo "drive root: ${f#"$docs"/}"
  done
  for f in "$KELHUB_PREFIX"/run/copies/*.rec "$KELHUB_PREFIX"/run/copies/*.k "$KELHUB_PREFIX"/run/tmp/* \
    "$KELHUB_PREFIX"/run/displaced/*; do
    [[ -e $f ]] && echo "run: ${f#"$KELHUB_PREFIX"/run/}"
  done
  find "$KELHUB_PREFIX/run" -name '*.new' -mmin +0.1 2>/dev/null | sed 's/^/temporary: /'
}

one_run() {
  local n=$1 prog kind size long orig outcomes_before
  case $((RANDOM % 3)) in 0) prog=append ;; 1) prog=holder ;; 2) prog=crash ;; esac
  case $((RANDOM % 7)) in
    0) kind=kelcopy-stage ;; 1) kind=kelcopy-back ;; 2) kind=chain ;; 3) kind=program ;; 4) kind=daemon ;; 5) kind=none ;;
    6) kind=kelcopy-mid ;;
  esac
  [[ -n $only_kind ]] && kind=$only_kind
  size=1K linked=0
  ((RANDOM % 5 == 0)) && size=50M
  ((RANDOM % 3 == 0)) && linked=1
  [[ $kind == kelcopy-mid ]] && size=50M linked=1 prog=prepend
  [[ $kind == kelcopy-back ]] && ((RANDOM % 3 == 0)) && prog=prepend
  local id="r$n-$RANDOM"
  echo "$id" >"$work/id"
  long="$docs/Crash Test/Long name $n of the crash campaign.txt"
  if [[ $size == 50M ]]; then cp "$work/big" "$long"; else head -c 1000 /dev/urandom | base64 -w 76 >"$long"; fi
  printf 'orig %s\r\n' "$id" >>"$long"
  cp "$long" "$work/orig"
  local second="$docs/Crash Test/Second name $n.txt"
  ((linked)) && ln "$long" "$second"
  rm -f "$work/snap"
  rm -f "$KELHUB_PREFIX"/run/outcomes/*.before 2>/dev/null
  ls "$KELHUB_PREFIX/run/outcomes" 2>/dev/null | sort >"$work/outcomes.before"

  # The copy helper is killed where it is held at one of its steps (chosen at
  # random) by a daemon started for this run; the other parts at a random
  # moment.
  local fault="" step="" go="$work/go-$n"
  if [[ $kind == kelcopy-* ]]; then
    local steps=(locked copying copied recorded placed)
    [[ $kind == kelcopy-back ]] && steps=(removing removed writing written outcome)
    [[ $kind == kelcopy-mid ]] && steps=(writing)
    step=${steps[RANDOM % ${#steps[@]}]}
    fault="$step:hold=$go"
    kelhub stop --now >/dev/null 2>&1
  fi
  KELCOPY_FAULT=$fault kelhub open --wait "$apps/$prog.exe" "$long" >"$work/wait.out" 2>&1 &
  local waiter=$! t0 victim="" seen=""
  t0=$(ms)
  # Find the victim, then kill it after a random pause.
  while (($(ms) - t0 < 15000)) && kill -0 "$waiter" 2>/dev/null; do
    case $kind in
      kelcopy-stage | kelcopy-back | kelcopy-mid)
        # Held: the same helper still there a tenth of a second later.
        victim=$(oneOf kelcopy " hub ")
        if [[ -n $victim && $victim != "$seen" ]]; then seen=$victim victim=""; sleep 0.1; continue; fi
        ;;
      chain) victim=$(oneOf boxhop)$(oneOf cmd) ;;
      program) victim=$(oneOf "$prog.exe") ;;
      daemon) [[ -n $(oneOf "$prog.exe") ]] || ((RANDOM % 4 == 0)) && victim=$(oneOf keldmn) ;;
      none) break ;;
    esac
    [[ -n $victim ]] && break
    nap
  done
  if [[ -n $victim ]]; then
    case $kind in
      program) sleep "0.$((RANDOM % 5))" ;;
      daemon) sleep "0.$((RANDOM % 4))" ;;
      kelcopy-mid)
        # Released, then killed once the write into the long file has begun
        # (its first line is the edit; bounded: a few seconds of builtins).
        touch "$go"
        local w="" i
        for ((i = 0; i < 100000; i++)); do
          IFS= read -r -n 5 w <"$long"
          [[ $w == "edit " ]] && break
        done
        ;;
      *) sleep "0.0$((RANDOM % 5))" ;;
    esac
    kill -9 $victim 2>/dev/null && hits[$kind]=$((${hits[$kind]:-0} + 1))
    # What the long file held at the kill: the old content, the new, or a
    # write stopped midway.
    [[ $kind == kelcopy-mid ]] && cp "$long" "$work/snap"
  fi
  touch "$go"
  # As a user would: wait for the answer; start the daemon again if it went.
  local deadline=$(($(ms) + 90000)) t1 waited settle
  t1=$(ms)
  while kill -0 "$waiter" 2>/dev/null && (($(ms) < deadline)); do sleep 0.05; done
  waited=$(($(ms) - t1))
  t1=$(ms)
  kill "$waiter" 2>/dev/null
  wait "$waiter" 2>/dev/null
  deadline=$(($(ms) + 60000))
  while (($(ms) < deadline)); do
    if [[ -z $(ours keldmn) ]] && ! settled; then kelhub start >/dev/null 2>&1; fi
    settled && break
    sleep 0.1
  done
  settle=$(($(ms) - t1))
  # Let a program still saving through its file finish.
  while [[ -n $(oneOf "$prog.exe") ]] && (($(ms) < deadline)); do sleep 0.1; done
  sleep 0.2

  # The outcome: exactly one new one.
  local new outcome="" where=""
  new=$(comm -13 "$work/outcomes.before" <(ls "$KELHUB_PREFIX/run/outcomes" 2>/dev/null | sort) | grep -v '\.new$')
  local nnew
  nnew=$(printf '%s' "$new" | grep -c .)
  if ((nnew != 1)); then
    fault no-outcome "$n" "$nnew outcomes ($kind, $prog, $size): $(tr '\n' ' ' <"$work/wait.out")"
  else
    outcome=$(cat "$KELHUB_PREFIX/run/outcomes/$new")
  fi
  case $outcome in
    conflict:*) where=${outcome#conflict: } ;;
    "write-back failed:"*"; the edit is kept in "*) where=${outcome##*; the edit is kept in } ;;
  esac

  # The long file: the old content, then whole edit lines, none twice.
  local osize tail_lines first="edit $id"$'\r'
  osize=$(stat -c %s "$work/orig")
  if [[ $prog == prepend ]]; then
    # The old content, with the edit line before it or not.
    [[ $(head -n 1 "$long") == "$first" ]] && first=$(($(head -n 1 "$long" | wc -c) + 1)) || first=1
    cmp -s "$work/orig" <(tail -c +"$first" "$long") ||
      fault torn "$n" "the long file is neither its old content nor that with the edit first ($kind, $prog)"
  elif ! cmp -s -n "$osize" "$work/orig" "$long"; then
    fault torn "$n" "the old content of the long file is not intact ($kind, $prog)"
  else
    tail_lines=$(tail -c +$((osize + 1)) "$long" | tr -d '\r')
    if [[ -n $tail_lines ]] && printf '%s\n' "$tail_lines" | grep -qvE "^(edit|save1|save2) $id\$"; then
      fault torn "$n" "the long file ends in something other than whole edits ($kind, $prog)"
    fi
    if [[ -n $tail_lines ]] && [[ -n $(printf '%s\n' "$tail_lines" | sort | uniq -d) ]]; then
      fault twice "$n" "an edit is in the long file twice ($kind, $prog)"
    fi
  fi
  if ((linked)); then
    [[ $(stat -c %i "$long") == "$(stat -c %i "$second" 2>/dev/null)" ]] ||
      fault torn "$n" "the long file and its second name are no longer one file ($kind, $prog)"
    cmp -s "$long" "$second" || fault torn "$n" "the second name does not hold what the long file holds ($kind, $prog)"
  fi
  local at_kill=""
  if [[ -e $work/snap ]]; then
    if cmp -s "$work/snap" "$work/orig"; then
      at_kill=" (at the kill: old)"
    elif cmp -s "$work/snap" "$long"; then
      at_kill=" (at the kill: new)"
    else
      at_kill=" (at the kill: midway)"
      hits[midway]=$((${hits[midway]:-0} + 1))
    fi
  fi
  local runs_of
  runs_of=$(grep -cx "$id" "$work/ran")
  ((runs_of > 1)) && fault twice "$n" "the program ran $runs_of times ($kind, $prog)"

  # Every save is where the outcome says.
  local save line
  while read -r _ save; do
    line="$save $id"
    if grep -q "^$line"$'\r'"\$" "$long"; then
      [[ $outcome == unchanged* || $outcome == "not started"* ]] &&
        fault wrong-place "$n" "outcome \"$outcome\" but $save is in the long file ($kind, $prog)"
    elif [[ -n $where ]] && grep -q "^$line" "$where" 2>/dev/null; then
      :
    else
      fault lost "$n" "$save is neither in the long file nor where the outcome says (\"$outcome\", $kind, $prog)"
    fi
  done < <(grep "^$id " "$work/saved")
  if [[ -n $where && ! -e $where ]]; then fault wrong-place "$n" "outcome names $where, which is not there"; fi
  [[ -n $where ]] && rm -rf "$where"

  local l
  while IFS= read -r l; do [[ -n $l ]] && fault left "$n" "$l ($kind, $prog)"; done < <(leftovers)
  # Start the next run on a clean drive root, whatever this one left.
  find "$docs" -mindepth 1 -maxdepth 1 ! -name 'Crash Test' -exec rm -rf {} +
  rm -f "$long" "$second"
  local tag=""
  ((linked)) && tag=" linked"
  ((verbose)) && echo "run $n: $kind $prog $size$tag ${step:+at $step }${victim:+killed$at_kill }$(($(ms) - t0)) ms: ${outcome:-no outcome}; waited $waited ms, settled $settle ms"
}

parallel_run() {
  local total=$1 p=$2
  mkdir -p "$docs/Crash Test/par"
  local w
  for ((w = 1; w <= p; w++)); do
    (
      local i=0 filed=0 rc f
      local per=$(((total + p - 1) / p))
      for ((i = 1; i <= per && (w - 1) * per + i <= total; i++)); do
        f="$docs/Crash Test/par/Worker $w file $((i % 4)) long name.txt"
        [[ -e $f ]] || printf 'orig\r\n' >"$f"
        while :; do
          kelhub open --wait "$apps/par.exe" "$f" >"$work/par-$w.out" 2>&1
          rc=$?
          ((rc == 28 || rc == 27)) && { sleep 0.0$((RANDOM % 9 + 1)); continue; }
          break
        done
        echo "$rc $((i % 4))" >>"$work/par-$w.rc"
        ((rc == 0)) || echo "worker $w request $i: exit $rc: $(tr '\n' ' ' <"$work/par-$w.out")" >>"$work/par.fails"
      done
    ) &
  done
  wait
  local deadline=$(($(ms) + 60000))
  until settled || (($(ms) > deadline)); do sleep 0.1; done
  local ok=0 bad=0 file want got
  for ((w = 1; w <= p; w++)); do
    for i in 0 1 2 3; do
      file="$docs/Crash Test/par/Worker $w file $i long name.txt"
      [[ -e $file ]] || continue
      want=$(awk -v i="$i" '$1 == 0 && $2 == i' "$work/par-$w.rc" | wc -l)
      got=$(grep -c '^edit ' "$file")
      if ((got < want)); then fault lost "w$w" "$file: $got edits for $want written back"; fi
      if ((got > want)); then fault twice "w$w" "$file: $got edits for $want written back"; fi
      [[ -n $(grep '^edit ' "$file" | sort | uniq -d) ]] && fault twice "w$w" "$file: an edit twice"
    done
    ok=$((ok + $(awk '$1 == 0' "$work/par-$w.rc" | wc -l)))
    bad=$((bad + $(awk '$1 != 0' "$work/par-$w.rc" | wc -l)))
  done
  ((bad > 0)) && { count[no-outcome]=$((count[no-outcome] + bad)); sed 's/^/  /' "$work/par.fails" | head -20; }
  local l
  while IFS= read -r l; do [[ -n $l ]] && fault left par "$l"; done < <(leftovers)
  echo "requests: $total from $p submitters; written back: $ok; other answers: $bad"
}

. "$(dirname "$0")/crash_roads.sh"

start=$(date +%s)
[[ $roads -gt 0 ]] || kelhub start >/dev/null 2>&1
if ((roads > 0)); then
  walk_roads "$roads"
  done_runs=$roads
elif ((parallel > 0)); then
  parallel_run "$parallel" "$workers"
  done_runs=$parallel
else
  done_runs=0
  for ((n = 1; n <= runs; n++)); do
    (($(date +%s) - start > minutes * 60)) && { echo "time is up after $done_runs runs"; break; }
    one_run "$n"
    done_runs=$n
    ((n % 25 == 0)) && echo "after $n runs: torn ${count[torn]} lost ${count[lost]} twice ${count[twice]}" \
      "no-outcome ${count[no-outcome]} wrong-place ${count[wrong-place]} left ${count[left]}" \
      "wrong-person ${count[wrong-person]}"
  done
  printf 'kills that hit:'
  for k in kelcopy-stage kelcopy-back kelcopy-mid midway chain program daemon; do printf ' %s %s' "$k" "${hits[$k]:-0}"; done
  echo
fi
echo "runs $done_runs in $(($(date +%s) - start)) s (seed $seed)"
total=0
for k in torn lost twice no-outcome wrong-place left wrong-person; do
  printf '%-12s %s\n' "$k" "${count[$k]}"
  total=$((total + count[$k]))
done
((total == 0))
