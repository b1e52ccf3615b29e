#!/usr/bin/env bash
# Builds the system and shows it at work on a throwaway prefix: a drive E:
# mapped to a host folder, and kelpath mapping a path both ways.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$dir" -j "$jobs" --target kelpath >/dev/null
bin=$PWD/$dir/bin

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KELHUB_PREFIX=$work/prefix
mkdir -p "$KELHUB_PREFIX/dosdevices" "$KELHUB_PREFIX/drive_c/windows" "$work/Documents/Long folder name"
ln -s ../drive_c "$KELHUB_PREFIX/dosdevices/c:"
ln -s "$work/Documents" "$KELHUB_PREFIX/dosdevices/e:"
printf 'hello\n' > "$work/Documents/Long folder name/Größere Datei.txt"

echo "prefix: $KELHUB_PREFIX (drive E: is $work/Documents)"
dos='E:\LONG FOLDER NAME\größere datei.txt'
echo "\$ kelpath '$dos'"
host=$("$bin/kelpath" "$dos")
echo "$host"
echo "\$ kelpath -w '$host'"
"$bin/kelpath" -w "$host"
echo "\$ kelpath 'Q:\\nowhere'   (no drive Q:)"
if "$bin/kelpath" 'Q:\nowhere' 2>&1; then exit 1; else echo "(exit code $?)"; fi
