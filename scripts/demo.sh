#!/usr/bin/env bash
# Builds the programs the demo runs and serves one request from end to end on
# a throwaway prefix: a "Windows program" (a small script standing in for an
# editor) is opened on a file with a long name, edits the 8.3 copy, and the
# edit arrives in the long file.
set -euo pipefail
if [[ ${1-} == --help ]]; then
  cat <<'USAGE'
usage: scripts/demo.sh
Builds the programs (Release, no tests) into build-demo and serves one request
from end to end on a throwaway prefix: a stand-in editor is opened on the 8.3
copy of a file with a long name, and its edit arrives in the long file.
USAGE
  exit 0
fi
cd "$(dirname "$0")/.."
. scripts/progress.sh
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Every program a request passes through; the two command scripts are copied
# into place when cmake configures.
configure_and_build build-demo -DCMAKE_BUILD_TYPE=Release -DKEL_TESTS=OFF "${launcher[@]}" --log-level=WARNING \
  -- --target kelhub kel cmd keldmn boxhop kelcopy kelpath
stage_done
bin=$PWD/build-demo/bin

work=$(mktemp -d)
trap 'KELHUB_PREFIX="$work/prefix" "$bin/kelhub" stop >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
export KELHUB_PREFIX=$work/prefix
export PATH=$bin:$PATH
unset COMSPEC

echo "== kelhub init"
kelhub init
# Poll every 0.1 s and close after 30 idle polls, so the demo is quick.
ini=$KELHUB_PREFIX/drive_c/windows/KELHUB.INI
sed -i 's/^Pause=1\r$/Pause=0\r/; s/^DmnTimeout=32767\r$/DmnTimeout=30\r/' "$ini"

echo "== a document with a long name on drive E:"
mkdir -p "$work/docs/Quarterly Reports"
doc="$work/docs/Quarterly Reports/Summer Plan für 2027.txt"
printf 'Summer plan\r\n' >"$doc"
kelhub drive E: "$work/docs"

echo "== the Windows program C:\\APPS\\EDIT.EXE (a script that appends a line)"
mkdir -p "$KELHUB_PREFIX/drive_c/apps"
cat >"$KELHUB_PREFIX/drive_c/apps/edit.exe" <<'PROG'
#!/bin/sh
# Stands in for a Windows editor: it is handed the DOS path of the 8.3 copy.
file=$(kelpath "$1") || exit 1
printf 'Edited through the short name %s\r\n' "$1" >>"$file"
PROG
chmod +x "$KELHUB_PREFIX/drive_c/apps/edit.exe"

echo "== kelhub open --wait"
kelhub open --wait "$KELHUB_PREFIX/drive_c/apps/edit.exe" "$doc"

echo "== the long file now holds:"
cat "$doc"
echo "== the log:"
cat "$KELHUB_PREFIX/log/kelhub.log"
echo "== kelhub status"
kelhub status
