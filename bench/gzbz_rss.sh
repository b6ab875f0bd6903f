#!/usr/bin/env bash
# Peak memory of the command-line tool while it lists and extracts a large gzipped tar: the
# decompressed tar lives in the paged memory stream, so the peak should stay near its 8 MiB
# page budget plus the program's own needs, whatever the archive's size. Also checks that no
# swap file ("VMS*") is left in the temporary folder afterwards.
# Usage: bench/gzbz_rss.sh [path/to/ruzudozi] [size-in-MiB]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/release/cli/ruzudozi}
mib=${2:-200}
[ -x "$tool" ] || { echo "gzbz_rss: no tool at $tool" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "gzbz_rss: /usr/bin/time is missing (package time)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/gzbz-rss.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/tmp"

# A few large files of random-ish data (poorly compressible, so the .tgz stays large too) and
# many small ones.
python3 - "$work/src" "$mib" <<'PY'
import os, random, sys
random.seed(2)
root, mib = sys.argv[1], int(sys.argv[2])
for i in range(4):
    with open(os.path.join(root, "big%d.bin" % i), "wb") as f:
        for _ in range(mib // 4):
            f.write(random.randbytes(1 << 20))
os.makedirs(os.path.join(root, "small"))
for i in range(500):
    with open(os.path.join(root, "small", "f%03d.txt" % i), "w") as f:
        f.write(("line %d\n" % i) * 50)
PY
tar -cf - -C "$work/src" . | gzip -1 > "$work/big.tgz"
ls -l "$work/big.tgz"

run() {  # prints the peak RSS in KiB of one run of the tool
  TMPDIR="$work/tmp" /usr/bin/time -v "$tool" "$@" 2> "$work/time.txt" > /dev/null || { cat "$work/time.txt" >&2; exit 1; }
  awk -F: '/Maximum resident set size/ {gsub(/ /, "", $2); print $2}' "$work/time.txt"
}

list_kb=$(run -l "$work/big.tgz")
extract_kb=$(run -q -o -d "$work/out" "$work/big.tgz")
diff -r "$work/src" "$work/out" > /dev/null || { echo "gzbz_rss: extracted tree differs" >&2; exit 1; }
left=$(find "$work/tmp" -name 'VMS*' | wc -l)
echo "archive: ${mib} MiB of tar content"
echo "peak RSS, list:    ${list_kb} KiB"
echo "peak RSS, extract: ${extract_kb} KiB"
echo "swap files left:   ${left}"
[ "$left" -eq 0 ] || { echo "gzbz_rss: swap file left behind" >&2; exit 1; }
