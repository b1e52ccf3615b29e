# bench/crash_roads.sh - the roads of bench/crash_campaign.sh --roads: two
# prefixes on one folder, a second user, a lost daemon lock, kelr during a
# request, a device as the long file, a full prefix. Sourced by the
# campaign, whose fault, count, bin and work it uses. Every wait is bounded;
# each road ends the daemons of its prefixes and removes what it made.

road_mounts=() road_prefixes=()

# Process ids with command name $2 whose KELHUB_PREFIX is $1.
ours_in() {
  local p e
  for p in $(pgrep -x "$2"); do
    mapfile -d '' -t e 2>/dev/null <"/proc/$p/environ" || continue
    for e in "${e[@]}"; do [[ $e == "KELHUB_PREFIX=$1" ]] && { echo "$p"; break; }; done
  done
}

# Ends what a road left running on prefix $1: its daemon, helpers and
# programs (by process id, only those with this prefix).
road_end() {
  KELHUB_PREFIX=$1 "$bin/kelhub" stop --now >/dev/null 2>&1 &
  local stopper=$! t
  for t in $(seq 50); do kill -0 "$stopper" 2>/dev/null || break; sleep 0.1; done
  kill -9 "$stopper" 2>/dev/null
  wait "$stopper" 2>/dev/null
  local n p
  for n in keldmn kelcopy boxhop cmd sh sleep; do
    for p in $(ours_in "$1" "$n"); do kill -9 "$p" 2>/dev/null; done
  done
}

roads_cleanup() {
  local p m
  for p in "${road_prefixes[@]}"; do road_end "$p"; done
  for m in "${road_mounts[@]}"; do umount "$m" 2>/dev/null; done
  road_mounts=() road_prefixes=()
}

# A new prefix at $1 whose drive E: is $2; daemon ticks fast.
road_prefix() {
  KELHUB_PREFIX=$1 "$bin/kelhub" init >/dev/null || return 1
  sed -i 's/^Pause=1\r$/Pause=0\r/; s/^DmnTimeout=60\r$/DmnTimeout=600\r/' "$1/drive_c/windows/KELHUB.INI"
  KELHUB_PREFIX=$1 "$bin/kelhub" drive E: "$2" >/dev/null || return 1
  road_prefixes+=("$1")
}

# A program that saves the line $2 into its file, notes the save in
# $work/saved as "$1", and keeps running until $work/go-$1 exists (at most
# 20 s): the window in which a road acts.
road_prog() {
  cat >"$work/progs/$1.exe" <<PROG
#!/bin/sh
echo "$1" >>"$work/ran"
file=\$(kelpath "\$1") || exit 1
printf '%s\r\n' "$2" >>"\$file" && echo "$1" >>"$work/saved"
i=0
while [ ! -e "$work/go-$1" ] && [ \$i -lt 200 ]; do sleep 0.1; i=\$((i + 1)); done
PROG
  chmod +x "$work/progs/$1.exe"
  rm -f "$work/go-$1"
}

# Where the answer in the file $1 says the edit is kept ("" when nowhere).
# kelhub quotes a path with blanks in single quotes, a shell word of it.
road_where() {
  local w
  w=$(sed -n 's/.*edit is kept in \(.*\)$/\1/p' "$1" | head -1)
  [[ $w == \'*\' ]] && w=${w:1:${#w}-2}
  printf '%s' "$w"
}

# Waits at most $2 tenths of a second for the command $1 to succeed.
road_until() {
  local i
  for ((i = 0; i < $2; i++)); do eval "$1" && return 0; sleep 0.1; done
  return 1
}

# Files a request in the background: prefix $1, program $2, file $3; its
# answer lands in $work/ans-$2 and its exit code in $work/rc-$2.
road_open() {
  rm -f "$work/rc-$2"
  (
    KELHUB_PREFIX=$1 timeout 60 "$bin/kelhub" open --wait "$work/progs/$2.exe" "$3" >"$work/ans-$2" 2>&1
    echo $? >"$work/rc-$2"
  ) &
}

# Waits (bounded) for the answer to the request of program $1; false when
# none came.
road_answer() {
  road_until "[[ -e $work/rc-$1 ]]" 700
}

# How the request of program $1 in prefix $2 ended: counts a missing or
# doubled outcome, a program run twice, and checks its long file $3 (whose
# content before was $4): it holds its old content and its own edit only,
# or the outcome says where the edit is. $5 names the edit's line. With $7
# "told", an edit that the answer says another user destroyed with the copy
# (the road's own doing, which nothing can keep in a folder without the
# sticky bit) is reported, not counted as lost.
road_check() {
  local name=$1 prefix=$2 long=$3 before=$4 line=$5 road=$6 told=${7:-}
  if [[ ! -e $work/rc-$name ]]; then
    fault no-outcome "$road" "$name: no answer within 70 s"
    return
  fi
  local rc how ran
  rc=$(cat "$work/rc-$name")
  how=$(tr '\n' ' ' <"$work/ans-$name")
  ((rc == 16 || rc == 17 || rc == 18 || rc == 124)) && fault no-outcome "$road" "$name: exit $rc: $how"
  ran=$(grep -cx "$name" "$work/ran")
  ((ran > 1)) && fault twice "$road" "$name: the program ran $ran times"
  if [[ -L $long || ! -f $long ]]; then
    :
  elif [[ $(stat -c %u "$long") != "$(stat -c %u "$before")" ]]; then
    fault wrong-person "$road" "$name: $long is now owned by uid $(stat -c %u "$long")"
  elif ! cmp -s -n "$(stat -c %s "$before")" "$before" "$long"; then
    if grep -qE "^(theirs|orig |edit of )" "$long"; then
      fault wrong-person "$road" "$name: $long holds another person's text"
    else
      fault torn "$road" "$name: the old content of $long is not intact"
    fi
  else
    local rest
    rest=$(tail -c +$(($(stat -c %s "$before") + 1)) "$long" | tr -d '\r')
    if [[ -n $rest && $rest != "$line" ]]; then
      if printf '%s\n' "$rest" | grep -qv "^$line\$"; then
        fault wrong-person "$road" "$name: $long holds another's edit: $(printf '%s' "$rest" | head -c 80)"
      else
        fault twice "$road" "$name: the edit is in $long twice"
      fi
    fi
  fi
  # A save that is not in the long file is where the answer says.
  if grep -qx "$name" "$work/saved" && ! grep -q "^$line"$'\r'"\$" "$long" 2>/dev/null; then
    local where
    where=$(road_where "$work/ans-$name")
    if [[ -z $where && $told == told && $rc == 19 ]] && grep -q "was replaced by a file of user .*is lost with your copy" "$work/ans-$name"; then
      echo "  road $road: $name: the other user's file took the copy's place, with the edit; the answer says so"
    elif [[ -z $where || ! -e $where ]]; then
      [[ $rc == 0 || $rc == 30 ]] && fault wrong-place "$road" "$name: told written back, the edit is not there"
      fault lost "$road" "$name: the edit is neither in the long file nor where the answer says: $how"
    elif ! grep -q "^$line" "$where"; then
      fault wrong-place "$road" "$name: $where does not hold the edit"
    fi
  elif [[ $rc == 10 ]] && grep -qx "$name" "$work/saved"; then
    fault wrong-place "$road" "$name: told unchanged after a save: $how"
  fi
}

# What of ours is left in the drive root $1 (but the folders in it; none
# when empty) and in the records of prefix $2.
road_left() {
  local f
  [[ -n $1 ]] && for f in "$1"/* "$1"/.[!.]*; do
    [[ -e $f || -L $f ]] || continue
    [[ -d $f && ! -L $f ]] && continue
    fault left "$3" "drive root: ${f#"$1"/}"
  done
  for f in "$2"/run/copies/*.rec "$2"/run/tmp/* "$2"/run/displaced/*; do
    [[ -e $f ]] && fault left "$3" "run: ${f#"$2"/run/}"
  done
}

# Two prefixes map one team folder: "Letter one.txt" through A and "Letter
# other.txt" through B share the short name Lettero1.txt.
road_shared() {
  local r=$work/shared-$1 team
  team=$r/team
  mkdir -p "$team/Letters" "$r/orig"
  road_prefix "$r/A" "$team" && road_prefix "$r/B" "$team" || { fault left "shared" "cannot make the prefixes"; return; }
  local a="$team/Letters/Letter one.txt" b="$team/Letters/Letter other.txt"
  printf 'orig one\r\n' >"$a"
  printf 'orig other\r\n' >"$b"
  cp "$a" "$r/orig/a" && cp "$b" "$r/orig/b"
  road_prog "sharedA$1" "edit of A $1"
  road_prog "sharedB$1" "edit of B $1"
  road_open "$r/A" "sharedA$1" "$a"
  road_until "grep -qx sharedA$1 $work/saved" 300
  road_open "$r/B" "sharedB$1" "$b"
  # B's request is staged (or refused) while A's program still runs.
  road_until "grep -qx sharedB$1 $work/saved || [[ -e $work/rc-sharedB$1 ]]" 100
  touch "$work/go-sharedA$1" "$work/go-sharedB$1"
  road_answer "sharedA$1"
  road_answer "sharedB$1"
  road_check "sharedA$1" "$r/A" "$a" "$r/orig/a" "edit of A $1" shared
  road_check "sharedB$1" "$r/B" "$b" "$r/orig/b" "edit of B $1" shared
  grep -q "edit of B" "$a" && fault wrong-person shared "$a holds B's edit"
  grep -q "edit of A" "$b" && fault wrong-person shared "$b holds A's edit"
  road_end "$r/A"
  road_end "$r/B"
  road_left "$team" "$r/A" shared
  road_left "" "$r/B" shared
}

# Another user replaces the short copy in a shared root while the program
# runs; the victim's file lies in a folder that user cannot write.
road_user() {
  if ((EUID != 0)); then
    echo "  road user: skipped: needs root to act as a second user (uid 65534)"
    return
  fi
  local r=$work/user-$1 root
  root=$r/shared
  mkdir -p "$root/Private" "$r/orig"
  chmod 0755 "$r" "$work"
  chmod 0777 "$root"
  road_prefix "$r/victim" "$root" || { fault left user "cannot make the prefix"; return; }
  local long="$root/Private/Private Plan.txt"
  printf 'orig plan\r\n' >"$long"
  chmod 0644 "$long"
  cp -p "$long" "$r/orig/plan"
  road_prog "user$1" "edit of the victim $1"
  road_open "$r/victim" "user$1" "$long"
  road_until "grep -qx user$1 $work/saved" 300
  local short
  short=$(find "$root" -maxdepth 1 -type f -name '*.txt' | head -1)
  if [[ -n $short ]]; then
    # As uid 65534: its own file moved over the victim's copy.
    setpriv --reuid=65534 --regid=65534 --clear-groups sh -c \
      "printf 'theirs\r\n' >'$root/.theirs' && mv -f '$root/.theirs' '$short'" 2>/dev/null
  fi
  touch "$work/go-user$1"
  road_answer "user$1"
  road_check "user$1" "$r/victim" "$long" "$r/orig/plan" "edit of the victim $1" user told
  road_end "$r/victim"
  # The other user's file is theirs, never ours to remove: they take it
  # away, and what else is left there is ours.
  [[ -n $short && $(stat -c %u "$short" 2>/dev/null) == 65534 ]] &&
    setpriv --reuid=65534 --regid=65534 --clear-groups rm -f "$short"
  road_left "$root" "$r/victim" user
}

# The daemon's lock file (or all of run/) removed while a program runs; a
# second request filed meanwhile must not start a second daemon that runs
# the first program again.
road_lostlock() {
  local r=$work/lost-$1 docs
  docs=$r/docs
  mkdir -p "$docs/Folder" "$r/orig"
  road_prefix "$r/p" "$docs" || return
  local one="$docs/Folder/First long name.txt" two="$docs/Folder/Second long name.txt"
  printf 'orig first\r\n' >"$one"
  printf 'orig second\r\n' >"$two"
  cp "$one" "$r/orig/one" && cp "$two" "$r/orig/two"
  road_prog "lostA$1" "edit of first $1"
  road_prog "lostB$1" "edit of second $1"
  road_open "$r/p" "lostA$1" "$one"
  road_until "grep -qx lostA$1 $work/saved" 300
  # (A daemon that writes into run/ meanwhile may make rm find a folder
  # not empty: it tries again.)
  if (($1 % 2)); then rm -f "$r/p/run/KELDMN.lock"; else rm -rf "$r/p/run" 2>/dev/null || rm -rf "$r/p/run"; fi
  road_open "$r/p" "lostB$1" "$two"
  road_until "grep -qx lostB$1 $work/saved || [[ -e $work/rc-lostB$1 ]]" 150
  local daemons
  daemons=$(ours_in "$r/p" keldmn | wc -l)
  ((daemons > 1)) && fault twice lostlock "$daemons daemons serve one prefix"
  touch "$work/go-lostA$1" "$work/go-lostB$1"
  road_answer "lostA$1"
  road_answer "lostB$1"
  road_check "lostA$1" "$r/p" "$one" "$r/orig/one" "edit of first $1" lostlock
  road_check "lostB$1" "$r/p" "$two" "$r/orig/two" "edit of second $1" lostlock
  road_end "$r/p"
  road_left "$docs" "$r/p" lostlock
}

# kelr empties the slots while the program runs.
road_kelr() {
  local r=$work/kelr-$1 docs
  docs=$r/docs
  mkdir -p "$docs/Folder" "$r/orig"
  road_prefix "$r/p" "$docs" || return
  local long="$docs/Folder/Reset during the run.txt"
  printf 'orig\r\n' >"$long"
  cp "$long" "$r/orig/long"
  road_prog "kelr$1" "edit $1"
  road_open "$r/p" "kelr$1" "$long"
  road_until "grep -qx kelr$1 $work/saved" 300
  (cd "$r/p/drive_c/windows" && KELHUB_PREFIX=$r/p timeout 10 "$bin/kelr" >/dev/null 2>&1)
  touch "$work/go-kelr$1"
  road_answer "kelr$1"
  road_check "kelr$1" "$r/p" "$long" "$r/orig/long" "edit $1" kelr
  road_end "$r/p"
  road_left "$docs" "$r/p" kelr
}

# The long file is a link to /dev/zero from the start (odd runs), or is
# swapped for one while the program runs (even runs).
road_device() {
  local r=$work/dev-$1 docs
  docs=$r/docs
  mkdir -p "$docs/Folder" "$r/orig"
  road_prefix "$r/p" "$docs" || return
  local long="$docs/Folder/A device after all.txt"
  road_prog "dev$1" "edit $1"
  if (($1 % 2)); then
    ln -s /dev/zero "$long"
    road_open "$r/p" "dev$1" "$long"
    road_until "[[ -e $work/rc-dev$1 ]] || grep -qx dev$1 $work/saved" 150
  else
    printf 'orig\r\n' >"$long"
    road_open "$r/p" "dev$1" "$long"
    road_until "grep -qx dev$1 $work/saved" 300
    rm -f "$long" && ln -s /dev/zero "$long"
  fi
  touch "$work/go-dev$1"
  if ! road_until "[[ -e $work/rc-dev$1 ]]" 300; then
    fault no-outcome device "dev$1: no answer within 30 s (a copy of /dev/zero?)"
  else
    local rc
    rc=$(cat "$work/rc-dev$1")
    ((rc == 16 || rc == 17 || rc == 124)) && fault no-outcome device "dev$1: exit $rc: $(tr '\n' ' ' <"$work/ans-dev$1")"
    ((rc == 0)) && fault wrong-place device "dev$1: told written back into a device"
    if grep -qx "dev$1" "$work/saved"; then
      local where
      where=$(road_where "$work/ans-dev$1")
      [[ -n $where && -e $where ]] || fault lost device "dev$1: the edit is nowhere the answer says: $(tr '\n' ' ' <"$work/ans-dev$1")"
    fi
  fi
  road_end "$r/p"
  road_left "$docs" "$r/p" device
}

# The prefix on a small tmpfs, filled up while the program runs and freed
# ten seconds later: the outcome is recorded once there is room again.
road_full() {
  local r=$work/full-$1 docs
  docs=$r/docs
  mkdir -p "$docs/Folder" "$r/p" "$r/orig"
  if ! mount -t tmpfs -o size=4m,mode=0700 tmpfs "$r/p" 2>/dev/null; then
    echo "  road full: skipped: cannot mount a small tmpfs for the prefix here"
    return
  fi
  road_mounts+=("$r/p")
  road_prefix "$r/p" "$docs" || return
  local long="$docs/Folder/Saved on a full disk.txt"
  printf 'orig\r\n' >"$long"
  cp "$long" "$r/orig/long"
  road_prog "full$1" "edit $1"
  road_open "$r/p" "full$1" "$long"
  road_until "grep -qx full$1 $work/saved" 300
  dd if=/dev/zero of="$r/p/filler" bs=64k 2>/dev/null
  touch "$work/go-full$1"
  road_until "[[ -e $work/rc-full$1 ]]" 100
  rm -f "$r/p/filler"
  road_answer "full$1"
  road_check "full$1" "$r/p" "$long" "$r/orig/long" "edit $1" full
  road_end "$r/p"
  road_left "$docs" "$r/p" full
  # --keep: what the prefix held, for a look once its file system is gone.
  ((keep)) && cp -a "$r/p" "$r/p-kept"
  umount "$r/p" 2>/dev/null
}

walk_roads() {
  local n road
  mkdir -p "$work/progs"
  touch "$work/ran" "$work/saved"
  for road in shared user lostlock kelr device full; do
    [[ -z $only || $only == *" $road "* ]] || continue
    for ((n = 1; n <= $1; n++)); do
      (($(date +%s) - start > minutes * 60)) && { echo "time is up at road $road"; return; }
      local before=0 k
      for k in "${!count[@]}"; do before=$((before + count[$k])); done
      "road_$road" "$n"
      local after=0
      for k in "${!count[@]}"; do after=$((after + count[$k])); done
      echo "road $road run $n: $((after - before)) faults"
    done
  done
  roads_cleanup
}
