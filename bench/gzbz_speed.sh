#!/usr/bin/env bash
# Whole-process decompression time of the command-line tool against gzip -dc / pigz -dc for a
# large .gz and against bzip2 -dc for a large .bz2 (best of N runs each), with the ratios.
# Usage: bench/gzbz_speed.sh [path/to/ruzudozi] [size-in-MiB] [runs]
set -euo pipefail
# shellcheck source=bench/data.sh
. "$(dirname "$0")/data.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/release/cli/ruzudozi}
mib=${2:-200}
runs=${3:-3}
[ -x "$tool" ] || { echo "gzbz_speed: no tool at $tool (build with -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/gzbz-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Text-like input of random words and numbers (compresses about 3:1, like real text), made once.
make_word_text "$work/data" "$mib"
gzip -6 -c "$work/data" > "$work/data.gz"
bzip2 -9 -c "$work/data" > "$work/data.bz2"

# Best of $runs runs of a command: wall seconds and CPU seconds (user + system). The machines
# this runs on are shared, so the CPU figure is the steadier one to compare.
best() {
  local bw= bc=
  for _ in $(seq "$runs"); do
    rm -rf "$work/out" "$work/peer.out"
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" > /dev/null
    read -r w u s < "$work/time.txt"
    local c; c=$(awk "BEGIN { print $u + $s }")
    if [ -z "$bw" ] || awk "BEGIN { exit !($w < $bw) }"; then bw=$w; fi
    if [ -z "$bc" ] || awk "BEGIN { exit !($c < $bc) }"; then bc=$c; fi
  done
  echo "$bw $bc"
}

# Each side writes the decompressed file into the same folder ($work/out, $work/peer.out).
"$tool" -q -o --type gzip -d "$work/chk" "$work/data.gz"
cmp "$work/chk/data" "$work/data" || { echo "gzbz_speed: gzip output differs" >&2; exit 1; }
rm -rf "$work/chk"
"$tool" -q -o --type bzip2 -d "$work/chk" "$work/data.bz2"
cmp "$work/chk/data" "$work/data" || { echo "gzbz_speed: bzip2 output differs" >&2; exit 1; }
rm -rf "$work/chk"

read -r w_ours_gz c_ours_gz <<< "$(best "$tool" -q -o --type gzip -d "$work/out" "$work/data.gz")"
read -r w_gzip c_gzip <<< "$(best sh -c 'gzip -dc "$0" > "$1"' "$work/data.gz" "$work/peer.out")"
read -r w_pigz c_pigz <<< "$(best sh -c 'pigz -dc "$0" > "$1"' "$work/data.gz" "$work/peer.out")"
read -r w_ours_bz c_ours_bz <<< "$(best "$tool" -q -o --type bzip2 -d "$work/out" "$work/data.bz2")"
read -r w_bzip2 c_bzip2 <<< "$(best sh -c 'bzip2 -dc "$0" > "$1"' "$work/data.bz2" "$work/peer.out")"

printf '%-28s %10s %10s\n' "best of $runs, ${mib} MiB" "wall s" "cpu s"
printf '%-28s %10s %10s\n' "ruzudozi (.gz)" "$w_ours_gz" "$c_ours_gz" "gzip -dc" "$w_gzip" "$c_gzip" \
  "pigz -dc" "$w_pigz" "$c_pigz" "ruzudozi (.bz2)" "$w_ours_bz" "$c_ours_bz" "bzip2 -dc" "$w_bzip2" "$c_bzip2"
ratio() { awk "BEGIN { printf \"%-28s %10.3f %10.3f\\n\", \"$1\", $2 / $3, $4 / $5 }"; }
ratio "ratio ruzudozi/gzip" "$w_ours_gz" "$w_gzip" "$c_ours_gz" "$c_gzip"
ratio "ratio ruzudozi/pigz" "$w_ours_gz" "$w_pigz" "$c_ours_gz" "$c_pigz"
ratio "ratio ruzudozi/bzip2" "$w_ours_bz" "$w_bzip2" "$c_ours_bz" "$c_bzip2"
