#!/usr/bin/env bash
# Listing a ZIP of 100,000 entries: our tool's -l beside unzip -l, 7zz l and bsdtar -tf. Two
# archives: Info-ZIP zip over a tree of 100,000 small files in 400 folders (extended timestamps,
# Unix extra fields, 800 folder entries), and Python's zipfile writing 100,000 small deflated
# entries (DOS times only, no extra fields). The tools run in turn, round after round, pinned
# to one core; medians are printed. Never part of CI.
#
# Usage: bench/zip_listing.sh [rounds]
#   TOOL=path/to/ruzudozi   time that binary instead of building a Release tree
#   CPU=N                   the core to pin to (default 3)
#   BENCH_WORK=dir          keep the tree and archives there between runs (default: made under
#                           /dev/shm, removed at the end)
# Needs: cmake, ninja, g++, python3, zip, unzip, 7zz, bsdtar, taskset.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-11}
cpu=${CPU:-3}

if [ -z "${TOOL:-}" ]; then
  build=$here/build-zip-listing
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_APP=OFF -DBUILD_TESTS=OFF \
    > /dev/null
  ninja -C "$build" ruzudozi > /dev/null
  TOOL=$build/cli/ruzudozi
fi
[ -x "$TOOL" ] || { echo "zip_listing: no tool at $TOOL" >&2; exit 2; }
for t in python3 zip unzip 7zz bsdtar taskset; do
  command -v "$t" > /dev/null || { echo "zip_listing: $t is missing" >&2; exit 2; }
done

if [ -n "${BENCH_WORK:-}" ]; then
  work=$BENCH_WORK
  mkdir -p "$work"
else
  base=/dev/shm
  [ -d "$base" ] && [ -w "$base" ] || base=${TMPDIR:-/tmp}
  work=$(mktemp -d "$base/zip-listing.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

if [ ! -f "$work/infozip.zip" ]; then
  python3 - "$work/tree" <<'PY'
import os, random, sys
r = random.Random(1)
root = sys.argv[1]
for d in range(400):
    folder = os.path.join(root, "dir%03d" % d, "sub%d" % (d % 7))
    os.makedirs(folder)
    for f in range(250):
        with open(os.path.join(folder, "file_%05d.txt" % f), "wb") as fh:
            fh.write(b"x" * r.randint(0, 40))
PY
  (cd "$work" && zip -q -r infozip.zip tree)
  rm -rf "$work/tree"
fi
if [ ! -f "$work/zipfile.zip" ]; then
  python3 - "$work/zipfile.zip" <<'PY'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for d in range(400):
        for f in range(250):
            z.writestr("pdir%03d/sub%d/file_%05d.txt" % (d, d % 7, f), b"y" * (f % 50))
PY
fi

echo "cores: $(nproc); pinned to core $cpu; rounds: $rounds (tools in turn, median)"
echo "tool: $TOOL"
python3 - "$TOOL" "$cpu" "$rounds" "$work/infozip.zip" "$work/zipfile.zip" <<'PY'
import statistics, subprocess, sys, time
tool, cpu, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
archives = {"Info-ZIP zip": sys.argv[4], "Python zipfile": sys.argv[5]}
tools = [("ruzudozi -l", [tool, "-l"]), ("unzip -l", ["unzip", "-l"]),
         ("7zz l", ["7zz", "l"]), ("bsdtar -tf", ["bsdtar", "-tf"])]
print("%-15s %-12s %9s %9s %8s" % ("archive", "tool", "median s", "min s", "x ours"))
for label, path in archives.items():
    times = {name: [] for name, _ in tools}
    for rnd in range(rounds + 1):
        for name, cmd in tools:
            start = time.perf_counter()
            done = subprocess.run(["taskset", "-c", cpu] + cmd + [path],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            took = time.perf_counter() - start
            if done.returncode != 0:
                sys.exit("zip_listing: %s failed on %s" % (name, path))
            if rnd:  # the first round warms the page cache and is dropped
                times[name].append(took)
    ours = statistics.median(times["ruzudozi -l"])
    for name, _ in tools:
        m = statistics.median(times[name])
        print("%-15s %-12s %9.3f %9.3f %8.2f" % (label, name, m, min(times[name]), m / ours))
print("(x ours: the peer's median divided by ours; below 1.00 the peer is faster)")
PY
