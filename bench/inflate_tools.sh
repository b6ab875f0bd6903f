#!/usr/bin/env bash
# Whole-process extraction of one deflated ZIP (Info-ZIP zip -6: C headers, shared libraries
# and an incompressible file) by our command-line tool against unzip, 7-Zip and bsdtar, and
# testing it against unzip -t; best of N runs, wall and CPU seconds.
# Usage: bench/inflate_tools.sh [path/to/ruzudozi] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/release/cli/ruzudozi}
runs=${2:-5}
[ -x "$tool" ] || { echo "inflate_tools: no tool at $tool (build with -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/inflate-tools.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir -p "$work/src/include" "$work/src/lib"
# (head closes the pipes early; that is not a failure here)
{ find /usr/include -type f -name '*.h' | LC_ALL=C sort | head -n 4000 > "$work/headers.txt"; } || true
{ find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' | LC_ALL=C sort | head -n 60 > "$work/libs.txt"; } || true
while read -r f; do cp --parents "$f" "$work/src/include"; done < "$work/headers.txt"
while read -r f; do cp "$f" "$work/src/lib/"; done < "$work/libs.txt"
python3 -c "import random,sys; r=random.Random(1); sys.stdout.buffer.write(r.randbytes(8000000))" > "$work/src/random.bin"
(cd "$work/src" && zip -q -r -6 "$work/a.zip" .)
echo "archive: $(du -h "$work/a.zip" | cut -f1), $(find "$work/src" -type f | wc -l) files, $(du -sh "$work/src" | cut -f1) unpacked"

best() {
  local label=$1; shift
  local bw=999999 bc=999999
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"; mkdir -p "$work/out"
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" > /dev/null 2>&1 || { echo "$label failed" >&2; return 1; }
    read -r w u s < "$work/time.txt"
    bw=$(awk "BEGIN { print ($w < $bw) ? $w : $bw }")
    bc=$(awk "BEGIN { c = $u + $s; print (c < $bc) ? c : $bc }")
  done
  printf "%-28s wall %6.2f s   cpu %6.2f s\n" "$label" "$bw" "$bc"
}

echo "extract:"
best "ruzudozi -o -d" "$tool" -q -o -d "$work/out" "$work/a.zip"
best "unzip -o -d" unzip -q -o "$work/a.zip" -d "$work/out"
best "7zz x" 7zz x -y -o"$work/out" "$work/a.zip"
best "bsdtar -x" bsdtar -xf "$work/a.zip" -C "$work/out"
echo "test:"
best "ruzudozi -t" "$tool" -q -t "$work/a.zip"
best "unzip -t" unzip -qq -t "$work/a.zip"
best "7zz t" 7zz t "$work/a.zip"
