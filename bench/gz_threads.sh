#!/usr/bin/env bash
# One gzip member decoded on several cores: our tool at -j 1/2/4/8 against pigz -dc,
# libdeflate-gunzip and gzip -dc, on the 110 MB binary file and the 7k-file tar of the peers
# corpus (both gzip -6, one member each). Each run is held to its cores with taskset; the
# commands are interleaved (a round runs each once, in turn) so that a change in the machine's
# load hits all of them alike; the table gives medians over the rounds.
#
# Usage: bench/gz_threads.sh        (RUNS rounds, default 7; TOOL, BENCH_WORK as bench/peers.sh)
#
# Ours writes the .gz's file, or the tar's tree, under tmpfs; the peers write the decompressed
# stream to a file there (for the tar they do less than we do: they do not unpack it). "-t" is
# our test mode: decode and check, nothing written.
# shellcheck disable=SC2016
set -Eeuo pipefail
# shellcheck source=bench/peers.sh
source "$(dirname "${BASH_SOURCE[0]}")/peers.sh"
for t in taskset hyperfine pigz libdeflate-gunzip gzip; do
  command -v "$t" > /dev/null || { echo "gz_threads: $t is missing (scripts/setup --bench)" >&2; exit 2; }
done
rounds=${RUNS:-7}
ncpu=$(nproc)
need big.bin.gz
need mixed.tar.gz

cores() { echo "0-$(($1 - 1))"; }
echo "gz_threads: $ncpu cores, $(uptime | sed 's/.*load/load/'), medians of $rounds interleaved rounds"
for a in big.bin.gz mixed.tar.gz; do
  # The output is checked once before timing: ours at -j 8 against gzip's.
  rm -rf "$D" "$out/ref" && mkdir -p "$D"
  gzip -dc "$work/$a" > "$out/ref"
  "$TOOL" -q -o -j 8 -d "$D" "$work/$a"
  if [ "$a" = big.bin.gz ]; then
    cmp "$D/big.bin" "$out/ref" || { echo "gz_threads: $a differs from gzip's output" >&2; exit 1; }
  else
    ref_sum mixed
    [ "$(tree_sum "$D")" = "${sums[mixed]}" ] || { echo "gz_threads: $a: the tree differs from the corpus" >&2; exit 1; }
  fi
  rm -rf "$out/ref"
  mb=$(gzip -l "$work/$a" | awk 'NR == 2 { print $2 / 1e6 }')
  names=() cmds=()
  add() { names+=("$1"); cmds+=("$2"); }
  for j in 1 2 4 8; do
    ((j <= ncpu)) || continue
    add "ours -j $j" "taskset -c $(cores "$j") $TOOL -q -o -j $j -d $D $work/$a"
  done
  for j in 1 8; do
    ((j <= ncpu)) && add "ours -t -j $j" "taskset -c $(cores "$j") $TOOL -q -j $j -t $work/$a"
  done
  add "pigz -dc (8 cores)" "taskset -c $(cores $((ncpu < 8 ? ncpu : 8))) pigz -dc $work/$a > $out/p"
  add "libdeflate-gunzip" "taskset -c 0 libdeflate-gunzip -c $work/$a > $out/p"
  add "gzip -dc" "taskset -c 0 gzip -dc $work/$a > $out/p"
  json=()
  for r in $(seq "$rounds"); do
    for i in "${!cmds[@]}"; do
      f=$out/h.$r.$i.json
      hyperfine --runs 1 --prepare "rm -rf $D $out/p" --export-json "$f" -- "${cmds[$i]}" > /dev/null
      json+=("$f")
    done
  done
  echo
  echo "$a: $mb MB decompressed"
  "$PY" - "$mb" "${#cmds[@]}" "${names[@]}" -- "${json[@]}" << 'PY'
import json, statistics, sys
mb, n = float(sys.argv[1]), int(sys.argv[2])
names = sys.argv[3:3 + n]
files = sys.argv[sys.argv.index("--") + 1:]
times = [[] for _ in range(n)]
for k, f in enumerate(files):
    times[k % n].append(json.load(open(f))["results"][0]["times"][0])
print("  %-20s %9s %9s" % ("", "median s", "MB/s"))
for name, t in zip(names, times):
    m = statistics.median(t)
    print("  %-20s %9.3f %9.0f" % (name, m, mb / m))
PY
  rm -f "${json[@]}"
done
