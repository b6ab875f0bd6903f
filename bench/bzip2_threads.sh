#!/usr/bin/env bash
# bzip2 on several cores: our tool with -j N beside lbzip2 -n N, pbzip2 -pN and 7zz -mmtN, each
# pinned to the same N cores (taskset: the last N of the machine, 7-14 for 8 of 15), on the corpus of bench/peers.sh: one 110 MB file made by
# bzip2, lbzip2 and pbzip2, the 7k-file tar.bz2 and the bzip2 ZIP. Output goes to tmpfs; each
# tool's output is checked once, untimed; the figure is the median of RUNS runs. Never in CI.
#
# Usage: bench/bzip2_threads.sh
#   BENCH_WORK=dir   the corpus made by bench/peers.sh (default /tmp/peers-work)
#   TOOL=path        our binary (default: a Release build in build-bz2-threads)
#   BASE=path        an earlier build of ours, timed beside it (before/after a change)
#   CORES="1 2 4 8"  core counts (default 1 2 4 8 and all)
#   RUNS=N           timed runs (default 3)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_WORK:-/tmp/peers-work}
runs=${RUNS:-3}
all=$(nproc)
cores=${CORES:-"1 2 4 8 $all"}
for f in big.bzip2.bz2 big.lbzip2.bz2 big.pbzip2.bz2 mixed.tar.bz2 mixed-bzip2.zip mixed.tar; do
  [ -f "$work/$f" ] || { echo "bzip2_threads: $work/$f is missing (run bench/peers.sh with BENCH_WORK=$work)" >&2; exit 2; }
done
if [ -z "${TOOL:-}" ]; then
  cmake -S "$here" -B "$here/build-bz2-threads" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_APP=OFF \
    -DBUILD_TESTS=OFF > /dev/null
  ninja -C "$here/build-bz2-threads" -j 4 ruzudozi > /dev/null
  TOOL=$here/build-bz2-threads/cli/ruzudozi
fi
out=$(mktemp -d /dev/shm/bz2threads.XXXXXX)
trap 'rm -rf "$out"' EXIT

big_bytes=$(cat "$work"/big/* | wc -c)
big_sum=$(cat "$work"/big/* | sha256sum | cut -d' ' -f1)
tar_bytes=$(stat -c %s "$work/mixed.tar")
tree_sum() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1); }
tar_sum=$(tree_sum "$work/mixed")

# run N NAME COMMAND: the command in $out/x (emptied first), on the last N cores; prints wall seconds.
run() {
  local n=$1 cmd=$2 t0 t1
  rm -rf "$out/x" && mkdir "$out/x"
  t0=$(date +%s.%N)
  (cd "$out/x" && taskset -c "$((all - n))-$((all - 1))" bash -c "$cmd") > /dev/null 2>&1 || { echo FAILED; return; }
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc
}
# What a run left: the sum of one big file, or of the tree's files.
sum_file() { cat "$out"/x/* | sha256sum | cut -d' ' -f1; }
sum_tree() { tree_sum "$out/x"; }

median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

# row LABEL BYTES EXPECTED-SUM SUMFN N "name|command" ...
row() {
  local label=$1 bytes=$2 want=$3 sumfn=$4 n=$5
  shift 5
  local -a names cmds
  local spec i r
  for spec in "$@"; do
    names+=("${spec%%|*}")
    cmds+=("${spec#*|}")
  done
  declare -A times
  for i in "${!cmds[@]}"; do
    r=$(run "$n" "${cmds[$i]}")
    if [ "$r" = FAILED ] || [ "$($sumfn)" != "$want" ]; then times[$i]=FAILED; fi
  done
  for ((k = 0; k < runs; k++)); do
    for i in "${!cmds[@]}"; do
      [ "${times[$i]:-}" = FAILED ] && continue
      times[$i]="${times[$i]:-} $(run "$n" "${cmds[$i]}")"
    done
  done
  local -A med
  for i in "${!cmds[@]}"; do
    if [ "${times[$i]}" = FAILED ]; then
      printf '%-22s %3s  %-26s %8s\n' "$label" "$n" "${names[$i]}" FAILED
    else
      local m
      m=$(echo "${times[$i]}" | tr ' ' '\n' | grep . | median)
      med[$i]=$m
      printf '%-22s %3s  %-26s %8.1f MB/s  %6.2f s  load %s\n' "$label" "$n" "${names[$i]}" \
        "$(echo "$bytes / $m / 1000000" | bc -l)" "$m" "$(cut -d' ' -f1 /proc/loadavg)"
    fi
  done
  # Ours over lbzip2 (its time over ours: above 1 is ahead).
  local l=""
  for i in "${!cmds[@]}"; do [[ ${names[$i]} == *lbzip2* && -n ${med[$i]:-} ]] && l=${med[$i]}; done
  [ -n "$l" ] || return 0
  for i in "${!cmds[@]}"; do
    [[ ${names[$i]} == ruzudozi* && -n ${med[$i]:-} ]] || continue
    printf '%-22s %3s  %-26s %8.2f\n' "$label" "$n" "${names[$i]} / lbzip2" "$(echo "$l / ${med[$i]}" | bc -l)"
  done
}

echo "bzip2 on N cores (taskset: the last N), $all cores here, medians of $runs, MB/s of output; $(uptime)"
printf '%-22s %3s  %-26s %8s\n' work N tool speed
# Our entries for N cores: the tool, and the earlier build when one is given.
ours() {
  local n=$1 f=$2
  echo "ruzudozi -j $n|'$TOOL' -q -j $n -d . '$f'"
  [ -z "${BASE:-}" ] || echo "ruzudozi (base) -j $n|'$BASE' -q -j $n -d . '$f'"
}

for n in $cores; do
  for maker in bzip2 lbzip2 pbzip2; do
    f=$work/big.$maker.bz2
    mapfile -t mine < <(ours "$n" "$f")
    row ".bz2 ($maker-made)" "$big_bytes" "$big_sum" sum_file "$n" \
      "${mine[@]}" \
      "lbzip2 -dc -n $n|lbzip2 -dc -n $n '$f' > big" \
      "pbzip2 -dc -p$n|pbzip2 -dc -p$n '$f' > big" \
      "7zz x -mmt$n|7zz x -bd -bso0 -mmt$n '$f'"
  done
  f=$work/mixed.tar.bz2
  mapfile -t mine < <(ours "$n" "$f")
  row "tar.bz2, 7k files" "$tar_bytes" "$tar_sum" sum_tree "$n" \
    "${mine[@]}" \
    "tar -I 'lbzip2 -n $n'|tar -I 'lbzip2 -n $n' -xf '$f'" \
    "tar -I 'pbzip2 -p$n'|tar -I 'pbzip2 -p$n' -xf '$f'" \
    "7zz x -mmt$n -so | tar x|7zz x -bd -mmt$n -so '$f' | tar -x"
  f=$work/mixed-bzip2.zip
  mapfile -t mine < <(ours "$n" "$f")
  row "zip bzip2, 7k files" "$tar_bytes" "$tar_sum" sum_tree "$n" \
    "${mine[@]}" \
    "7zz x -mmt$n|7zz x -bd -bso0 -mmt$n '$f'"
done
