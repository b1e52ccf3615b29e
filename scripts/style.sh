#!/usr/bin/env bash
# scripts/style.sh [--fix] [BUILD_DIR...] - checks the house style of the C++
# sources: their layout by .clang-format and the naming rule by .clang-tidy,
# each source with the compile commands of the first BUILD_DIR (default
# build) whose compile_commands.json lists it. Answers non-zero and names
# each place when one is off; --fix rewrites them instead. A source that no
# BUILD_DIR compiles is named as not checked.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1-} == --help ]]; then
  sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
fix=0
if [[ ${1-} == --fix ]]; then
  fix=1
  shift
fi
builds=("$@")
((${#builds[@]})) || builds=(build)
for b in "${builds[@]}"; do
  [[ -f $b/compile_commands.json ]] || {
    echo "style.sh: no $b/compile_commands.json; configure $b first" >&2
    exit 1
  }
done

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
status=0
if ((fix)); then
  clang-format -i "${sources[@]}"
else
  clang-format --dry-run --Werror "${sources[@]}" || status=1
fi

# Each translation unit of ours with the first build that compiles it.
here=$(pwd)
declare -A unitsOf=()
unchecked=()
while read -r unit; do
  found=
  for b in "${builds[@]}"; do
    if grep -qF "\"file\": \"$here/$unit\"" "$b/compile_commands.json"; then
      unitsOf[$b]+="$unit"$'\n'
      found=1
      break
    fi
  done
  [[ -n $found ]] || unchecked+=("$unit")
done < <(git ls-files '*.cpp')
((${#unchecked[@]} == 0)) || printf 'style.sh: not checked (no build compiles it): %s\n' "${unchecked[@]}" >&2

jobs=$(nproc 2>/dev/null || echo 2)
log=$(mktemp)
trap 'rm -f "$log"' EXIT
for b in "${builds[@]}"; do
  [[ -n ${unitsOf[$b]-} ]] || continue
  tidy=(clang-tidy -p "$b" --quiet)
  if ((fix)); then tidy+=(--fix-errors); fi
  printf '%s' "${unitsOf[$b]}" | xargs -P "$jobs" -n 8 "${tidy[@]}" >>"$log" 2>&1 || status=1
done
if ((status)) && ! ((fix)); then
  grep -E 'warning:|error:' "$log" | sort -u || true
fi
exit "$status"
