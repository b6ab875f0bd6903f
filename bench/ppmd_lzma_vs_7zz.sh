#!/bin/bash
# Whole-process extraction speed of PPMd (method 98) and LZMA (method 14) ZIP entries: our
# command-line tool against 7-Zip (7zz) and bsdtar on the same archives, best of N runs.
# Usage: bench/ppmd_lzma_vs_7zz.sh [path/to/ruzudozi] [runs]
set -euo pipefail
# shellcheck source=bench/data.sh
. "$(dirname "$0")/data.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
ours=${1:-$here/build/cli/ruzudozi}
runs=${2:-5}
[ -x "$ours" ] || { echo "no $ours (build the cli first)"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# About 24 MB of mixed text: licences, headers and manual pages, repeated with variations.
make_mixed_text "$work/data.txt"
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

# LZMA on one core: ours against 7zz -mmt1, run in turns, median wall and CPU (user + system)
# time; on the text above and on a mixed tree of about 230 MB (headers, shared libraries,
# documentation, some 11000 entries). The decoder is nearly all of the time (bench/lzma_bench
# compares the decoders in memory).
tree="$work/tree"
mkdir -p "$tree/inc" "$tree/lib" "$tree/doc"
(cd /usr/include && find . -type f -name '*.h' | LC_ALL=C sort | tar -cf - -T - 2>/dev/null | tar -C "$tree/inc" -xf -)
find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name 'lib[a-z]*.so*' -size +200k -size -20M | LC_ALL=C sort |
  head -n 200 | xargs -r cp -t "$tree/lib"
(cd /usr/share/doc && find . -type f ! -name '*.gz' | LC_ALL=C sort | tar -cf - -T - 2>/dev/null | tar -C "$tree/doc" -xf -)
(cd "$work" && rm -f t1.zip t2.zip && 7zz a -tzip -bso0 -bsp0 -mm=LZMA t1.zip data.txt &&
  7zz a -tzip -bso0 -bsp0 -mm=LZMA -mmt4 t2.zip ./tree/*)
echo
echo "LZMA, one core ($(nproc) cores on this machine; medians of $runs runs each, in turns)"
python3 - "$ours" "$work" "$runs" <<'PY'
import os, resource, statistics, subprocess, sys, time
ours, work, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
def run(cmd):
    subprocess.run(['rm', '-rf', work + '/out'], check=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print(f"{'archive':<10} {'ours_s':>8} {'7zz_s':>8} {'ours_cpu':>9} {'7zz_cpu':>8} {'wall':>6} {'cpu':>6} {'MB/s_ours':>10}")
for name, zip_ in (('text', 't1.zip'), ('tree', 't2.zip')):
    z = os.path.join(work, zip_)
    o, s = [], []
    for i in range(runs):
        o.append(run([ours, '-q', '-o', '-d', work + '/out', z]))
        if i == 0:
            want, got = (work + '/data.txt', work + '/out/data.txt') if name == 'text' else (work + '/tree', work + '/out')
            if subprocess.run(['diff', '-rq', want, got], stdout=subprocess.DEVNULL).returncode:
                sys.exit(f"{name}: our output differs")
        s.append(run(['7zz', 'x', '-y', '-mmt1', '-bso0', '-bsp0', '-o' + work + '/out', z]))
    size = int(subprocess.run(['7zz', 'l', z], capture_output=True, text=True).stdout.split('\n')[-2].split()[2])
    med = lambda v, i: statistics.median(x[i] for x in v)
    print(f"{name:<10} {med(o,0):8.2f} {med(s,0):8.2f} {med(o,1):9.2f} {med(s,1):8.2f} "
          f"{med(s,0)/med(o,0):6.2f} {med(s,1)/med(o,1):6.2f} {size/1e6/med(o,0):10.1f}")
print("(wall, cpu: 7zz time / ours; above 1.0: faster than 7-Zip)")
PY
