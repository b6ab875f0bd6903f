#!/bin/bash
# Whole-process extraction speed of PPMd (method 98) ZIP archives, single core: our command-line
# tool against 7-Zip (7zz -mmt1), runs interleaved and pinned to one core, medians reported.
#   mixed: C headers, shared libraries and text (~120 MB, thousands of entries), 7zz's defaults
#   text:  24 MB of text at 256 MB of model memory and order 16
# Usage: bench/ppmd_vs_7zz.sh [path/to/ruzudozi] [runs] [cpu]
set -euo pipefail
# shellcheck source=bench/data.sh
. "$(dirname "$0")/data.sh"
here=$(cd "$(dirname "$0")/.." && pwd)
ours=${1:-$here/build/cli/ruzudozi}
runs=${2:-5}
cpu=${3:-$(( $(nproc) - 1 ))}
[ -x "$ours" ] || { echo "no $ours (build the cli first)"; exit 1; }
work=$(mktemp -d "${TMPDIR:-/dev/shm}/ppmd-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The mixed set: what a source tree or a program folder holds.
src=$work/mixed
mkdir -p "$src/inc" "$src/lib" "$src/text"
cp /usr/include/*.h "$src/inc/"
for d in linux c++ x86_64-linux-gnu; do [ -d "/usr/include/$d" ] && cp -r "/usr/include/$d" "$src/inc/"; done
# Shared libraries below the largest few, up to about 45 MB.
ls -S /usr/lib/x86_64-linux-gnu/ | grep '\.so' | sed -n '20,400p' | while read -r f; do
  cp -L "/usr/lib/x86_64-linux-gnu/$f" "$src/lib/" 2>/dev/null || true
  [ "$(du -sm "$src/lib" | cut -f1)" -gt 45 ] && break
done
cp -r /usr/share/common-licenses "$src/text/"
find /usr/share/man -name '*.gz' | sort | head -3000 | xargs zcat > "$src/text/man.txt" 2>/dev/null || true
(cd "$src" && 7zz a -tzip -bso0 -bsp0 -mm=PPMd "$work/mixed.zip" .)

# The text: licences and headers, repeated with variations (as in ppmd_lzma_vs_7zz.sh).
make_mixed_text "$work/data.txt"
(cd "$work" && 7zz a -tzip -bso0 -bsp0 -mm=PPMd -mmem=256m -mo=16 text.zip data.txt)

secs() {  # wall seconds of "$@" on the chosen core
  local t0; t0=$(date +%s.%N)
  taskset -c "$cpu" "$@" >/dev/null 2>&1 || echo "failed: $*" >&2
  python3 -c "print(round($(date +%s.%N) - $t0, 3))"
}

echo "cores: $(nproc), pinned to cpu $cpu, $runs interleaved runs, medians"
printf '%-8s %9s %9s %9s %10s\n' set ours_s 7zz_s 7zz/ours MB/s_ours
for set in mixed text; do
  zip=$work/$set.zip
  size=$(python3 -c "import zipfile; print(sum(i.file_size for i in zipfile.ZipFile('$zip').infolist()))")
  to=(); t7=()
  for _ in $(seq "$runs"); do
    rm -rf "$work/x"; to+=("$(secs "$ours" -q -o -d "$work/x" "$zip")")
    rm -rf "$work/y"; t7+=("$(secs 7zz x -mmt1 -y -bso0 -bsp0 -o"$work/y" "$zip")")
  done
  diff -r "$work/x" "$work/y" >/dev/null || { echo "$set: our output differs from 7zz's"; exit 1; }
  python3 - "$set" "$size" "${to[*]}" "${t7[*]}" <<'PY'
import statistics, sys
name, size = sys.argv[1], int(sys.argv[2])
a = statistics.median(map(float, sys.argv[3].split()))
b = statistics.median(map(float, sys.argv[4].split()))
print('%-8s %9.2f %9.2f %9.2f %10.1f' % (name, a, b, b / a, size / 1e6 / a))
PY
done
echo "(7zz/ours above 1.0: faster than 7-Zip)"
