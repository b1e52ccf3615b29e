# scripts/progress.sh - sourced by test.sh and demo.sh: how they show their
# stages (on a terminal one line that rewrites itself, in a pipe one line per
# stage) and the configure-and-build step they share.

progress_tty=0
if [[ -t 1 ]]; then progress_tty=1; fi

# Says that a stage begins.
stage() {
  if ((progress_tty)); then printf '\r\033[K%s' "$1"; else printf '== %s\n' "$1"; fi
}

# Clears the progress line on a terminal (nothing to do in a pipe).
stage_done() {
  if ((progress_tty)); then printf '\r\033[K'; fi
}

# configure_and_build DIR [CMAKE_OPTION...] [-- BUILD_OPTION...]
# Configures DIR (with Ninja when it is installed and DIR is new) and builds
# it; on a terminal the build's count rewrites the progress line. What cmake
# says is shown only when a step fails (the build's errors without its
# progress lines); it then answers non-zero.
configure_and_build() {
  local dir=$1 log
  shift
  local configure=() build=() generator=()
  while (($#)) && [[ $1 != -- ]]; do
    configure+=("$1")
    shift
  done
  if (($#)); then shift; fi
  build=("$@")
  if [[ ! -f $dir/CMakeCache.txt ]] && command -v ninja >/dev/null; then generator=(-G Ninja); fi
  log=$(mktemp)
  stage "configuring $dir"
  if ! cmake -S . -B "$dir" "${generator[@]}" "${configure[@]}" >"$log" 2>&1; then
    stage_done
    cat "$log"
    rm -f "$log"
    echo "configuring $dir failed" >&2
    return 1
  fi
  stage "building $dir"
  if ! cmake --build "$dir" -j "$(nproc 2>/dev/null || echo 2)" "${build[@]}" 2>&1 | tee "$log" |
    awk -v tty="$progress_tty" -v dir="$dir" '
      # Ninja counts steps ([3/120]), make percent ([ 40%]).
      match($0, /^\[[0-9]+\/[0-9]+\]/) || match($0, /^\[ *[0-9]+%\]/) {
        if (tty) { printf "\r\033[Kbuilding %s: %s", dir, substr($0, 2, RLENGTH - 2); fflush() }
      }'; then
    stage_done
    grep -Ev '^\[[0-9]+/[0-9]+\] |^\[ *[0-9]+%\] ' "$log" || true
    rm -f "$log"
    echo "building $dir failed" >&2
    return 1
  fi
  rm -f "$log"
}
