#!/usr/bin/env bash
# Tar entries written on workers against the serial path and the peers: 26,000 small files and
# 7,000 mixed files, plain and gzipped, extracted into tmpfs at several -j, with the writing
# ahead on (the tool's default above -j 1) and off, beside GNU tar and `tar -I pigz`, all pinned
# to the same cores. The tool is a Release build with the test hooks, whose
# RUZUDOZI_TEST_TAR_AHEAD=0 turns the writing ahead off. Never part of CI.
#
# Usage: bench/tar_ahead.sh [runs] [cores]   (default: 10 runs, cores 7-14)
#   BENCH_ARCHIVES, BENCH_JOBS: the archives and -j values to run.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-10}
cores=${2:-7-14}
cmake -S "$here" -B "$here/build/bench-hooks" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_APP=OFF -DBUILD_TESTS=ON >/dev/null
ninja -C "$here/build/bench-hooks" -j 6 ruzudozi >/dev/null
tool=$here/build/bench-hooks/cli/ruzudozi
work=${BENCH_WORK:-/dev/shm/ruzudozi-tarahead}
mkdir -p "$work"
if [ ! -s "$work/small.tar.gz" ] || [ ! -s "$work/mixed.tar.gz" ]; then
  python3 "$here/bench/small_mixed_tree.py" "$work/src"
  for t in small mixed; do
    tar -C "$work/src" -cf "$work/$t.tar" "$t"
    gzip -kf "$work/$t.tar"
  done
  rm -rf "$work/src"
fi
out=$work/out
pin="taskset -c $cores"
echo "cores: $(nproc), pinned to $cores; load: $(uptime | sed 's/.*load average: //')"
for a in ${BENCH_ARCHIVES:-small.tar small.tar.gz mixed.tar mixed.tar.gz}; do
  args=()
  for j in ${BENCH_JOBS:-1 2 4 8}; do
    if [ "$j" = 1 ]; then
      args+=(-p "sh -c 'rm -rf $out && mkdir $out'" -n "ruzudozi -j 1" "$pin $tool -q -j 1 -d $out $work/$a")
      continue
    fi
    args+=(-p "sh -c 'rm -rf $out && mkdir $out'" -n "ruzudozi -j $j serial" "env RUZUDOZI_TEST_TAR_AHEAD=0 $pin $tool -q -j $j -d $out $work/$a")
    args+=(-p "sh -c 'rm -rf $out && mkdir $out'" -n "ruzudozi -j $j ahead" "$pin $tool -q -j $j -d $out $work/$a")
  done
  args+=(-p "sh -c 'rm -rf $out && mkdir $out'" -n "GNU tar" "$pin tar -C $out -xf $work/$a")
  case $a in *.gz) args+=(-p "sh -c 'rm -rf $out && mkdir $out'" -n "tar -I pigz" "$pin tar -I pigz -C $out -xf $work/$a") ;; esac
  echo "== $a"
  hyperfine -N -w 2 -r "$runs" --export-json "$work/$a.json" "${args[@]}" >"$work/hyperfine.log" 2>&1 || { tail -5 "$work/hyperfine.log"; exit 1; }
  python3 - "$work/$a.json" <<'PY'
import json, statistics, sys
for r in json.load(open(sys.argv[1]))['results']:
    print('%-22s median %7.1f ms  (min %7.1f)' % (r['command'], statistics.median(r['times']) * 1000, min(r['times']) * 1000))
PY
done
rm -rf "$out"
