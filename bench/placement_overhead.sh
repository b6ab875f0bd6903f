#!/usr/bin/env bash
# What publishing every file on commit costs: extraction of 26,000 small files from a tar and
# 7,000 files from a zip, by this tree's tool and by the tool of an older revision, side by side
# (hyperfine, interleaved), into tmpfs. Also the peak memory of 100 entries with 2,000-level
# paths. Never part of CI.
#
# Usage: bench/placement_overhead.sh [BASE_REVISION] [runs]   (default: the revision before
# the placement rework, 5c70d11; 10 runs)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
base=${1:-5c70d11}
runs=${2:-10}
work=${BENCH_WORK:-/dev/shm/ruzudozi-placement}
mkdir -p "$work"

build() {  # tree build-folder
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_APP=OFF -DBUILD_TESTS=OFF >/dev/null
  ninja -C "$2" ruzudozi >/dev/null
}
if [ ! -x "$work/old/build/cli/ruzudozi" ]; then
  rm -rf "$work/old"
  git -C "$here" worktree add -f --detach "$work/old" "$base" >/dev/null 2>&1
  build "$work/old" "$work/old/build"
fi
build "$here" "$here/build-placement"
old=$work/old/build/cli/ruzudozi
new=$here/build-placement/cli/ruzudozi

if [ ! -s "$work/small.tar" ]; then
  python3 "$here/bench/small_mixed_tree.py" "$work/src"
  tar -C "$work/src" -cf "$work/small.tar" small
  (cd "$work/src" && zip -qr "$work/mixed.zip" mixed)
fi

echo "cores: $(nproc); base $base vs $(git -C "$here" rev-parse --short HEAD) (+ work tree)"
for a in small.tar mixed.zip; do
  hyperfine -N -w 2 -r "$runs" \
    -p "rm -rf $work/out" -n "before $a" "$old -q -d $work/out $work/$a" \
    -p "rm -rf $work/out" -n "after $a" "$new -q -d $work/out $work/$a" 2>/dev/null | grep -E "Benchmark|Time" || true
done
rm -rf "$work/out"

# 100 entries whose paths are 2,000 folders deep.
if [ ! -s "$work/deep.zip" ]; then
  python3 - "$work/deep.zip" <<'EOF'
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    for i in range(100):
        z.writestr('d/' * 2000 + 'f%d.txt' % i, b'x')
EOF
fi
for t in "$old" "$new"; do
  rm -rf "$work/out"
  /usr/bin/time -f "$(basename "$(dirname "$(dirname "$(dirname "$t")")")"): deep paths, max RSS %M KiB, %e s" \
    "$t" -q -d "$work/out" "$work/deep.zip" || echo "  (exit status $?)"
done
rm -rf "$work/out"
