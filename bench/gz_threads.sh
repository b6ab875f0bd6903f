#!/usr/bin/env bash
# One gzip member decoded on several cores: our tool at -j 1/2/4/8 and all cores against pigz -dc
# on the same cores, libdeflate-gunzip (one thread, the fastest per core) and gzip -dc, on the
# 110 MB binary file and the 7k-file tar of the peers corpus, each made by gzip -6 and by pigz -6
# (one member each). Each run is held to its cores with taskset (CORES, default all: a list such
# as 8-14 keeps it to those); the commands are interleaved (a round runs each once, in turn) so
# that a change in the machine's load hits all of them alike; the table gives medians over the
# rounds and the largest peak RSS.
#
# Usage: bench/gz_threads.sh        (RUNS rounds, default 7; TOOL, BENCH_WORK as bench/peers.sh)
#
# Ours writes the .gz's file, or the tar's tree, under tmpfs, and so do the peers (tar -I for the
# tar). "-t" is our test mode: decode and check, nothing written.
# shellcheck disable=SC2016
set -Eeuo pipefail
# shellcheck source=bench/peers.sh
source "$(dirname "${BASH_SOURCE[0]}")/peers.sh"
for t in taskset hyperfine pigz libdeflate-gunzip gzip; do
  command -v "$t" > /dev/null || { echo "gz_threads: $t is missing (scripts/setup --bench)" >&2; exit 2; }
done
rounds=${RUNS:-7}
# The cores to run on, in order: -j N runs on the first N of them.
mapfile -t pool < <("$PY" - "${CORES:-0-$(($(nproc) - 1))}" << 'PY'
import sys
for part in sys.argv[1].split(","):
    lo, _, hi = part.partition("-")
    for c in range(int(lo), int(hi or lo) + 1):
        print(c)
PY
)
ncpu=${#pool[@]}
cores() { local IFS=,; echo "${pool[*]:0:$1}"; }
need big.bin.gz
need mixed.tar.gz
# The same inputs made by pigz: its blocks and its empty stored blocks between them.
[ -e "$work/big.pigz.gz" ] || { pigz -6 -c "$work/big/big.bin" > "$work/.big.pigz.gz.part" && mv "$work/.big.pigz.gz.part" "$work/big.pigz.gz"; }
[ -e "$work/mixed.pigz.tar.gz" ] || { gzip -dc "$work/mixed.tar.gz" | pigz -6 -c > "$work/.mixed.pigz.tar.gz.part" && mv "$work/.mixed.pigz.tar.gz.part" "$work/mixed.pigz.tar.gz"; }

echo "gz_threads: cores ${pool[*]} ($ncpu), $(uptime | sed 's/.*load/load/'), medians of $rounds interleaved rounds"
js=(1)
for j in 2 4 8; do ((j < ncpu)) && js+=("$j"); done
js+=("$ncpu")
for a in big.bin.gz big.pigz.gz mixed.tar.gz mixed.pigz.tar.gz; do
  # The output is checked once before timing: ours on all cores against gzip's.
  rm -rf "$D" "$out/ref" && mkdir -p "$D"
  "$TOOL" -q -o -j "$ncpu" -d "$D" "$work/$a"
  case $a in
    big.*)
      gzip -dc "$work/$a" > "$out/ref"
      cmp "$D/big.bin" "$out/ref" || { echo "gz_threads: $a differs from gzip's output" >&2; exit 1; }
      tar=false
      ;;
    *)
      ref_sum mixed
      [ "$(tree_sum "$D")" = "${sums[mixed]}" ] || { echo "gz_threads: $a: the tree differs from the corpus" >&2; exit 1; }
      tar=true
      ;;
  esac
  rm -rf "$out/ref"
  mb=$(gzip -l "$work/$a" | awk 'NR == 2 { print $2 / 1e6 }')
  names=() cmds=()
  add() { names+=("$1"); cmds+=("$2"); }
  for j in "${js[@]}"; do
    add "ours -j $j" "taskset -c $(cores "$j") $TOOL -q -o -j $j -d $D $work/$a"
  done
  add "ours -t -j 1" "taskset -c $(cores 1) $TOOL -q -j 1 -t $work/$a"
  add "ours -t -j $ncpu" "taskset -c $(cores "$ncpu") $TOOL -q -j $ncpu -t $work/$a"
  for j in "${js[@]:1}"; do
    if $tar; then
      add "tar -I pigz ($j cores)" "taskset -c $(cores "$j") tar -I pigz -xf $work/$a -C $D"
    else
      add "pigz -dc ($j cores)" "taskset -c $(cores "$j") pigz -dc $work/$a > $D/p"
    fi
  done
  if $tar; then
    add "tar -I libdeflate-gunzip" "taskset -c $(cores 2) tar -I libdeflate-gunzip -xf $work/$a -C $D"
    add "tar -xzf" "taskset -c $(cores 2) tar -xzf $work/$a -C $D"
  else
    add "libdeflate-gunzip" "taskset -c $(cores 1) libdeflate-gunzip -c $work/$a > $D/p"
    add "gzip -dc" "taskset -c $(cores 1) gzip -dc $work/$a > $D/p"
  fi
  json=() rss=()
  for i in "${!cmds[@]}"; do rss[i]=0; done
  for r in $(seq "$rounds"); do
    for i in "${!cmds[@]}"; do
      f=$out/h.$r.$i.json
      hyperfine --runs 1 --prepare "rm -rf $D && mkdir -p $D" --export-json "$f" -- "${cmds[$i]}" > /dev/null
      json+=("$f")
      if ((r == 1)); then  # peak memory, once per command (the shell's own is not counted)
        rm -rf "$D" && mkdir -p "$D"
        m=$(/usr/bin/time -f %M -o "$stamp" bash -c "exec ${cmds[$i]}" > /dev/null 2>&1; cat "$stamp")
        rss[i]=$m
      fi
    done
  done
  echo
  echo "$a: $mb MB decompressed"
  "$PY" - "$mb" "${#cmds[@]}" "${names[@]}" -- "${rss[@]}" -- "${json[@]}" << 'PY'
import json, statistics, sys
mb, n = float(sys.argv[1]), int(sys.argv[2])
names = sys.argv[3:3 + n]
rest = sys.argv[3 + n + 1:]
rss = rest[:n]
files = rest[n + 1:]
times = [[] for _ in range(n)]
for k, f in enumerate(files):
    times[k % n].append(json.load(open(f))["results"][0]["times"][0])
print("  %-26s %9s %9s %9s" % ("", "median s", "MB/s", "peak MB"))
for name, t, m in zip(names, times, rss):
    med = statistics.median(t)
    print("  %-26s %9.3f %9.0f %9.0f" % (name, med, mb / med, int(m) / 1024))
PY
  rm -f "${json[@]}"
done
