#!/bin/bash
# Whole-process extraction speed of PPMd (method 98) and LZMA (method 14) ZIP entries: our
# command-line tool against 7-Zip (7zz) and bsdtar on the same archives, best of N runs.
# Usage: bench/ppmd_lzma_vs_7zz.sh [path/to/ruzudozi] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
ours=${1:-$here/build/cli/ruzudozi}
runs=${2:-5}
[ -x "$ours" ] || { echo "no $ours (build the cli first)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# About 24 MB of mixed text: licences, headers and manual pages, repeated with variations.
python3 - "$work/data.txt" <<'PY'
import glob, sys, random
random.seed(7)
parts = []
for pat in ('/usr/share/common-licenses/*', '/usr/include/*.h', '/usr/include/*/*.h'):
    for f in sorted(glob.glob(pat)):
        try: parts.append(open(f, 'rb').read())
        except OSError: pass
blob = b''.join(parts)
out = bytearray()
while len(out) < 24_000_000:
    i = random.randrange(0, max(1, len(blob) - 65536))
    out += blob[i:i + random.randrange(4096, 65536)]
open(sys.argv[1], 'wb').write(out[:24_000_000])
PY
size=$(stat -c %s "$work/data.txt")

best() {  # best wall time of $runs runs of "$@", in seconds
  local b=999999 t
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"; mkdir -p "$work/out"
    local t0; t0=$(date +%s.%N)
    "$@" >/dev/null 2>&1 || true
    t=$(python3 -c "print(round($(date +%s.%N) - $t0, 3))")
    b=$(python3 -c "print(min($b, $t))")
  done
  echo "$b"
}

printf '%-22s %10s %10s %10s %9s %9s\n' method ours_s 7zz_s bsdtar_s ours/7zz MB/s_ours
for m in "PPMd:mem=16m:o=6" "PPMd:mem=64m:o=8" "PPMd:mem=256m:o=16" "LZMA" "LZMA:eos"; do
  zip="$work/a.zip"; rm -f "$zip"
  (cd "$work" && 7zz a -tzip -bso0 -bsp0 -mm=$m a.zip data.txt)
  to=$(best "$ours" -q -o -d "$work/out" "$zip")
  cmp -s "$work/out/data.txt" "$work/data.txt" || { echo "$m: our output differs"; exit 1; }
  t7=$(best 7zz x -y -bso0 -bsp0 -o"$work/out" "$zip")
  tb=$(best bsdtar -xf "$zip" -C "$work/out")
  printf '%-22s %10s %10s %10s %9.2f %9.1f\n' "$m" "$to" "$t7" "$tb" \
    "$(python3 -c "print($t7/$to if $to else 0)")" "$(python3 -c "print($size/1e6/$to if $to else 0)")"
done
echo "(ours/7zz above 1.0: faster than 7-Zip; bsdtar reads only some of these methods)"
