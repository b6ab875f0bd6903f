#!/usr/bin/env bash
# Whole-process decompression time of the command-line tool against gzip -dc / pigz -dc for a
# large .gz and against bzip2 -dc for a large .bz2 (best of N runs each), with the ratios.
# Usage: bench/gzbz_speed.sh [path/to/ruzudozi] [size-in-MiB] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/release/cli/ruzudozi}
mib=${2:-200}
runs=${3:-3}
[ -x "$tool" ] || { echo "gzbz_speed: no tool at $tool (build with -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/gzbz-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Mixed, moderately compressible input: text-like lines with random numbers, made once.
python3 - "$work/data" "$mib" <<'PY'
import random, sys
random.seed(1)
words = [w.encode() for w in "the of and to in is that for it as with was on be by this are or from at".split()]
target = int(sys.argv[2]) << 20
with open(sys.argv[1], "wb") as f:
    written = 0
    while written < target:
        line = b" ".join(random.choice(words) for _ in range(12)) + b" %d\n" % random.getrandbits(40)
        chunk = line * 64
        f.write(chunk)
        written += len(chunk)
PY
gzip -6 -c "$work/data" > "$work/data.gz"
bzip2 -9 -c "$work/data" > "$work/data.bz2"

best() {  # best wall time in seconds of a command, run $runs times
  local b=
  for _ in $(seq "$runs"); do
    local s e t
    s=$(date +%s.%N); "$@" > /dev/null; e=$(date +%s.%N)
    t=$(awk "BEGIN { print $e - $s }")
    if [ -z "$b" ] || awk "BEGIN { exit !($t < $b) }"; then b=$t; fi
  done
  echo "$b"
}

peer() {  # a peer decompressing to a file in the same folder, as the tool does
  "$@" > "$work/peer.out"; rm -f "$work/peer.out"
}

ours() {  # extract one archive with the tool into a fresh folder, then drop the output
  rm -rf "$work/out"; "$tool" -q -o --type "$1" -d "$work/out" "$2"; rm -rf "$work/out"
}

"$tool" -q -o --type gzip -d "$work/chk" "$work/data.gz"
cmp "$work/chk/data" "$work/data" || { echo "gzbz_speed: gzip output differs" >&2; exit 1; }
rm -rf "$work/chk"
"$tool" -q -o --type bzip2 -d "$work/chk" "$work/data.bz2"
cmp "$work/chk/data" "$work/data" || { echo "gzbz_speed: bzip2 output differs" >&2; exit 1; }
rm -rf "$work/chk"

t_ours_gz=$(best ours gzip "$work/data.gz")
t_gzip=$(best peer gzip -dc "$work/data.gz")
t_pigz=$(best peer pigz -dc "$work/data.gz")
t_ours_bz=$(best ours bzip2 "$work/data.bz2")
t_bzip2=$(best peer bzip2 -dc "$work/data.bz2")

printf '%-28s %8s s\n' "ruzudozi (.gz, ${mib} MiB)" "$t_ours_gz" "gzip -dc" "$t_gzip" "pigz -dc" "$t_pigz" \
  "ruzudozi (.bz2, ${mib} MiB)" "$t_ours_bz" "bzip2 -dc" "$t_bzip2"
awk "BEGIN { printf \"ratio ruzudozi/gzip  %.3f\\n\", $t_ours_gz / $t_gzip }"
awk "BEGIN { printf \"ratio ruzudozi/pigz  %.3f\\n\", $t_ours_gz / $t_pigz }"
awk "BEGIN { printf \"ratio ruzudozi/bzip2 %.3f\\n\", $t_ours_bz / $t_bzip2 }"
