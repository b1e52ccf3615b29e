#!/usr/bin/env bash
# scripts/style.sh [--fix] [BUILD_DIR] - checks the house style of the C++
# sources: their layout by .clang-format and the naming rule by .clang-tidy
# (over BUILD_DIR's compile_commands.json, default build). Answers non-zero
# and names each place when one is off; --fix rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ ${1-} == --help ]]; then
  sed -n '2,5p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi
fix=0
if [[ ${1-} == --fix ]]; then
  fix=1
  shift
fi
build=${1:-build}
[[ -f $build/compile_commands.json ]] || {
  echo "style.sh: no $build/compile_commands.json; configure $build first" >&2
  exit 1
}

mapfile -t sources < <(git ls-files '*.cpp' '*.h')
status=0
if ((fix)); then
  clang-format -i "${sources[@]}"
else
  clang-format --dry-run --Werror "${sources[@]}" || status=1
fi

# Only our own translation units (not the ones CMake generates in the build).
mapfile -t units < <(git ls-files '*.cpp')
tidy=(clang-tidy -p "$build" --quiet)
if ((fix)); then tidy+=(--fix-errors); fi
jobs=$(nproc 2>/dev/null || echo 2)
printf '%s\n' "${units[@]}" | xargs -P "$jobs" -n 8 "${tidy[@]}" >"$build/style-tidy.log" 2>&1 || status=1
if ((status)) && ! ((fix)); then
  grep -E 'warning:|error:' "$build/style-tidy.log" | sort -u || true
fi
exit "$status"
