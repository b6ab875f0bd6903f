#!/usr/bin/env bash
# Single-core bzip2 extraction, whole process, side by side with the peers in one run: .bz2 made
# by bzip2, lbzip2 and pbzip2, a .tar.bz2 and a ZIP of method 12. Every command is pinned to one
# core and the rounds are interleaved (each round runs every command once), so a noisy shared
# machine slows all sides alike; the medians of wall and CPU time are printed with MB/s of
# decompressed output and the ratio to our tool. Never part of CI.
#
# Usage: bench/bzip2_speed.sh [rounds]
#   TOOL=path/to/ruzudozi   time that binary (default build/release/cli/ruzudozi)
#   BASELINE=path           also time this build of ours in the same rounds (before/after)
#   MIB=100                 size of the text-like data set
#   CPU=N                   core to pin to (default: the last one)
#   BENCH_WORK=dir          keep inputs there between runs (default: a folder in /dev/shm)
#   CASES="bz2 lbz pbz tar zip"   restrict what is timed
#   COUNT=1                 count instructions under callgrind instead of timing, all processes
#                           of a command summed, one round (repeatable where timing is not;
#                           blind to cache misses; use a small MIB, e.g. 10)
# Needs: bzip2, lbzip2, pbzip2, bsdtar, bsdcat, 7zz, zip, python3, taskset, /usr/bin/time.
set -euo pipefail
# shellcheck source=bench/data.sh
. "$(dirname "$0")/data.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
tool=${TOOL:-$here/build/release/cli/ruzudozi}
mib=${MIB:-100}
cpu=${CPU:-$(( $(nproc) - 1 ))}
cases=${CASES:-bz2 lbz pbz tar zip}
[ -x "$tool" ] || { echo "bzip2_speed: no tool at $tool (build with -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }
for t in bzip2 lbzip2 pbzip2 bsdtar bsdcat 7zz zip unzip python3 taskset ${COUNT:+valgrind}; do
  command -v "$t" > /dev/null || { echo "bzip2_speed: $t is missing" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "bzip2_speed: /usr/bin/time is missing (package time)" >&2; exit 2; }

if [ -n "${BENCH_WORK:-}" ]; then
  work=$BENCH_WORK
  mkdir -p "$work"
else
  base=/dev/shm; [ -w "$base" ] || base=${TMPDIR:-/tmp}
  work=$(mktemp -d "$base/bzip2-speed.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi
out=$work/out  # every side writes here; emptied before each command

# --- inputs (deterministic; made once per work folder) ---------------------------------------

if [ ! -f "$work/made-$mib" ]; then
  # Text-like words and numbers (about 5:1 under bzip2 -9), like logs and sources.
  make_word_text "$work/data" "$mib"
  bzip2 -9 -c "$work/data" > "$work/data.bz2"
  mkdir -p "$work/lbz" "$work/pbz"  # same file name, so that every side writes "data"
  lbzip2 -9 -n4 -c "$work/data" > "$work/lbz/data.bz2"  # one stream, lbzip2's own block boundaries
  pbzip2 -9 -p4 -c "$work/data" > "$work/pbz/data.bz2"  # one bzip2 stream per block
  # A tree for the tar: the text file and a base64 file (less compressible, other statistics).
  rm -rf "$work/tree"; mkdir -p "$work/tree"
  cp "$work/data" "$work/tree/text"
  python3 -c 'import base64,random,sys; random.seed(2); open(sys.argv[1],"wb").write(base64.encodebytes(random.randbytes(int(sys.argv[2]) << 18)))' \
    "$work/tree/b64" "$mib"
  tar -C "$work" -cf - tree | bzip2 -9 > "$work/data.tar.bz2"
  rm -f "$work/data.zip"; (cd "$work" && zip -q -Z bzip2 data.zip data)
  touch "$work/made-$mib"
fi
datasize=$(stat -c %s "$work/data")
tarsize=$(( $(stat -c %s "$work/tree/text") + $(stat -c %s "$work/tree/b64") ))

# --- the commands of each case: "label|shell command" (run pinned, output into $out) --------

py_bz2='import bz2,shutil,sys; shutil.copyfileobj(bz2.open(sys.argv[1]), open(sys.argv[2]+"/data","wb"), 1<<20)'
py_tar='import tarfile,sys; tarfile.open(sys.argv[1]).extractall(sys.argv[2])'
py_zip='import zipfile,sys; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])'
commands() {  # $1 case, $2 input
  local f=$2
  echo "ruzudozi|\"$tool\" -q -o -d \"$out\" \"$f\""
  [ -n "${BASELINE:-}" ] && echo "ruzudozi (baseline)|\"$BASELINE\" -q -o -d \"$out\" \"$f\""
  case $1 in
    bz2|lbz|pbz)
      echo "bzip2 -dc|bzip2 -dc \"$f\" > \"$out/data\""
      echo "bsdcat|bsdcat \"$f\" > \"$out/data\""
      echo "python bz2|python3 -c '$py_bz2' \"$f\" \"$out\""
      echo "7zz -mmt1|7zz e -mmt1 -so \"$f\" > \"$out/data\" 2> /dev/null"
      echo "lbzip2 -n1|lbzip2 -n1 -dc \"$f\" > \"$out/data\"" ;;
    tar)
      echo "bsdtar|bsdtar -xf \"$f\" -C \"$out\""
      echo "python tarfile|python3 -c '$py_tar' \"$f\" \"$out\""
      echo "lbzip2 -n1 + tar|lbzip2 -n1 -dc \"$f\" | tar -xf - -C \"$out\"" ;;
    zip)
      echo "unzip|unzip -qo \"$f\" -d \"$out\""
      echo "bsdtar|bsdtar -xf \"$f\" -C \"$out\""
      echo "python zipfile|python3 -c '$py_zip' \"$f\" \"$out\""
      echo "7zz -mmt1|7zz x -mmt1 -y -o\"$out\" \"$f\" > /dev/null" ;;
  esac
}
input_of() {
  case $1 in bz2) echo "$work/data.bz2" ;; lbz) echo "$work/lbz/data.bz2" ;; pbz) echo "$work/pbz/data.bz2" ;;
             tar) echo "$work/data.tar.bz2" ;; zip) echo "$work/data.zip" ;; esac
}
title_of() {
  case $1 in bz2) echo ".bz2 (bzip2 -9)" ;; lbz) echo ".bz2 (lbzip2 -9)" ;; pbz) echo ".bz2 (pbzip2 -9)" ;;
             tar) echo ".tar.bz2 (2 files)" ;; zip) echo "zip method 12 (Info-ZIP)" ;; esac
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

if [ -n "${COUNT:-}" ]; then
  echo "bzip2_speed: nproc $(nproc), instructions counted by callgrind; $(uname -m)"
else
  echo "bzip2_speed: nproc $(nproc), pinned to core $cpu, $rounds interleaved rounds, median; $(uname -m)"
fi
echo "  data set ${mib} MiB text-like; libbz2 $(python3 -c 'import ctypes; l=ctypes.CDLL("libbz2.so.1.0"); l.BZ2_bzlibVersion.restype=ctypes.c_char_p; print(l.BZ2_bzlibVersion().decode())')"
for c in $cases; do
  f=$(input_of "$c")
  size=$datasize; [ "$c" = tar ] && size=$tarsize
  mapfile -t cmds < <(commands "$c" "$f")
  # Our output must match before anything is timed.
  rm -rf "$out"; mkdir -p "$out"
  "$tool" -q -o -d "$out" "$f"
  if [ "$c" = tar ]; then diff -r "$work/tree" "$out/tree" > /dev/null; else cmp "$work/data" "$out/data"; fi \
    || { echo "bzip2_speed: our output of $f differs" >&2; exit 1; }
  if [ -n "${COUNT:-}" ]; then
    echo
    printf '%-26s %14s %10s %12s\n' "$(title_of "$c")" "instructions" "per byte" "ours/this"
    ours=
    for i in "${!cmds[@]}"; do
      rm -rf "$out"; mkdir -p "$out"
      rm -f "$work"/vg.*
      valgrind --tool=callgrind --trace-children=yes --callgrind-out-file=/dev/null \
        --log-file="$work/vg.%p" sh -c "${cmds[$i]#*|}" > /dev/null
      ir=$(cat "$work"/vg.* | awk '/Collected/ { gsub(",", "", $4); s += $4 } END { printf "%.0f", s }')
      [ -z "$ours" ] && ours=$ir
      awk -v n="${cmds[$i]%%|*}" -v ir="$ir" -v s="$size" -v o="$ours" \
        'BEGIN { printf "%-26s %14.0f %10.1f %11.2fx\n", n, ir, ir / s, o / ir }'
    done
    continue
  fi
  declare -A walls=() cpus=()
  for _ in $(seq "$rounds"); do
    for i in "${!cmds[@]}"; do
      rm -rf "$out"; mkdir -p "$out"
      /usr/bin/time -f "%e %U %S" -o "$work/time.txt" taskset -c "$cpu" sh -c "${cmds[$i]#*|}" > /dev/null
      read -r w u s < "$work/time.txt"
      walls[$i]+="$w "
      cpus[$i]+="$(awk "BEGIN { print $u + $s }") "
    done
  done
  echo
  printf '%-26s %9s %9s %9s %12s\n' "$(title_of "$c")" "wall s" "cpu s" "MB/s" "speed/ours"
  ours=
  for i in "${!cmds[@]}"; do
    w=$(tr ' ' '\n' <<< "${walls[$i]}" | grep . | median)
    u=$(tr ' ' '\n' <<< "${cpus[$i]}" | grep . | median)
    [ -z "$ours" ] && ours=$w
    awk -v n="${cmds[$i]%%|*}" -v w="$w" -v u="$u" -v s="$size" -v o="$ours" \
      'BEGIN { printf "%-26s %9.2f %9.2f %9.1f %11.2fx\n", n, w, u, s / w / 1e6, o / w }'
  done
  unset walls cpus
done
rm -rf "$out"
