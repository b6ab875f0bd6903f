#!/usr/bin/env bash
# Whole extractions side by side: our command-line tool against GNU tar, bsdtar, unzip and 7-Zip
# on three data sets (many small files, a few large files, a mixed tree of headers and
# libraries), each packed as tar, tar.gz, zip (deflate) and zip (stored) by the real tools.
# Prints mean wall time per run and the ratio to our tool. Never part of CI.
#
# Usage: bench/whole_process.sh [runs]
#   TOOL=path/to/ruzudozi   time that binary instead of building a Release tree
#   SETS="small large mixed" FORMATS="tar tgz zip zip0"   restrict what is timed
#   BENCH_WORK=dir          keep data sets and archives there between runs (made once)
# Needs: cmake, ninja, g++, python3, tar, gzip, bsdtar, zip, unzip, 7zz; hyperfine when
# installed (else a loop of /usr/bin/time).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
sets=${SETS:-small large mixed}
formats=${FORMATS:-tar tgz zip zip0}

if [ -z "${TOOL:-}" ]; then
  build=$here/build-whole-process
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_APP=OFF -DBUILD_TESTS=OFF \
    > /dev/null
  ninja -C "$build" ruzudozi > /dev/null
  TOOL=$build/cli/ruzudozi
fi
[ -x "$TOOL" ] || { echo "whole_process: no tool at $TOOL" >&2; exit 2; }
for t in tar gzip bsdtar zip unzip 7zz python3; do
  command -v "$t" > /dev/null || { echo "whole_process: $t is missing" >&2; exit 2; }
done

if [ -n "${BENCH_WORK:-}" ]; then
  work=$BENCH_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/whole-process.XXXXXX")
  trap 'rm -rf "$work"' EXIT
fi

# --- data sets (deterministic; made once per work folder) -----------------------------------

make_small() {  # 20,000 files of 100 B to 4 KiB in 200 folders, text-like and random mixed
  python3 - "$1" <<'PY'
import os, random, sys
r = random.Random(7)
words = b"the of and to in is that for archive entry header block stream window length".split()
root = sys.argv[1]
for d in range(100):
    for s in range(2):
        folder = os.path.join(root, "d%03d" % d, "s%d" % s)
        os.makedirs(folder)
        for f in range(100):
            n = r.randint(100, 4096)
            if f % 3 == 0:
                data = r.randbytes(n)
            else:
                data = b" ".join(r.choice(words) for _ in range(n // 5))[:n]
            with open(os.path.join(folder, "f%03d.txt" % f), "wb") as fh:
                fh.write(data)
PY
}

make_large() {  # four files of 48 MiB: text-like, random, zeros, and a mix
  python3 - "$1" <<'PY'
import os, random, sys
r = random.Random(11)
root = sys.argv[1]
os.makedirs(root)
mib = 48 << 20
words = [w.encode() for w in "the of and to in is that for it as with was on be by this are or".split()]
words += [b"%d" % r.getrandbits(20) for _ in range(200)] + [b"\n"] * 20
def text(n):
    out, size = [], 0
    while size < n:
        chunk = b" ".join(r.choices(words, k=100000))
        out.append(chunk)
        size += len(chunk)
    return b"".join(out)[:n]
with open(os.path.join(root, "text.txt"), "wb") as f: f.write(text(mib))
with open(os.path.join(root, "random.bin"), "wb") as f: f.write(r.randbytes(mib))
with open(os.path.join(root, "zeros.bin"), "wb") as f: f.write(bytes(mib))
with open(os.path.join(root, "mixed.bin"), "wb") as f:
    for i in range(48):
        f.write(text(1 << 20) if i % 2 else r.randbytes(1 << 20))
PY
}

make_mixed() {  # /usr/include and part of /usr/lib, regular files only (links dropped)
  mkdir -p "$1"
  cp -a /usr/include "$1/include"
  mkdir -p "$1/lib"
  for d in /usr/lib/gcc /usr/lib/python3 /usr/lib/x86_64-linux-gnu/perl-base; do
    [ -d "$d" ] && cp -a "$d" "$1/lib/" 2> /dev/null || true
  done
  find "$1" ! -type f ! -type d -delete
  chmod -R u+rw "$1"
}

pack() {  # pack SET FORMAT -> archive path
  local set=$1 fmt=$2 a
  case $fmt in
    tar) a=$work/$set.tar; [ -f "$a" ] || (cd "$work/data" && tar -cf "$a" "$set") ;;
    tgz) a=$work/$set.tar.gz; [ -f "$a" ] || (cd "$work/data" && tar -czf "$a" "$set") ;;
    zip) a=$work/$set.zip; [ -f "$a" ] || (cd "$work/data" && zip -q -r -6 "$a" "$set") ;;
    zip0) a=$work/$set-stored.zip; [ -f "$a" ] || (cd "$work/data" && zip -q -r -0 "$a" "$set") ;;
  esac
  echo "$a"
}

mkdir -p "$work/data"
for s in $sets; do
  [ -d "$work/data/$s" ] || "make_$s" "$work/data/$s"
done

# --- timing ------------------------------------------------------------------------------------

out=$work/out
have_hyperfine=0
command -v hyperfine > /dev/null && have_hyperfine=1

# time_one LABEL CMD: prints "mean stddev" in seconds; the output folder is emptied before each
# run and not timed.
time_one() {
  local label=$1 cmd=$2
  if [ $have_hyperfine = 1 ]; then
    hyperfine -N --style none --warmup 1 --runs "$runs" --prepare "sh -c 'rm -rf $out && mkdir -p $out'" \
      --export-json "$work/h.json" "$cmd" > /dev/null 2>&1 || { echo "FAIL 0"; return; }
    python3 -c "import json,sys; r=json.load(open(sys.argv[1]))['results'][0]; print('%.4f %.4f' % (r['mean'], r['stddev'] or 0))" "$work/h.json"
  else
    local all=()
    for _ in $(seq $((runs + 1))); do
      rm -rf "$out"; mkdir -p "$out"
      /usr/bin/time -f "%e" -o "$work/time.txt" bash -c "$cmd" > /dev/null 2>&1 || { echo "FAIL 0"; return; }
      all+=("$(cat "$work/time.txt")")
    done
    # The first run warms the cache and is dropped.
    python3 -c "import statistics,sys; v=[float(x) for x in sys.argv[2:]]; print('%.4f %.4f' % (statistics.mean(v), statistics.pstdev(v)))" \
      x "${all[@]:1}"
  fi
}

# Check that our tool extracts the same tree as the peers before timing it.
verify() {
  local set=$1 a=$2
  rm -rf "$work/chk"; mkdir -p "$work/chk"
  "$TOOL" -q -o -d "$work/chk" "$a" > /dev/null
  diff -r -q "$work/data/$set" "$work/chk/$set" > /dev/null ||
    echo "  warning: our tree of $(basename "$a") differs from the source" >&2
  rm -rf "$work/chk"
}

echo "cores: $(nproc); runs: $runs; timer: $([ $have_hyperfine = 1 ] && echo hyperfine || echo /usr/bin/time)"
echo "tool: $TOOL"
printf "%-7s %-5s %-22s %9s %8s %8s\n" set fmt tool "mean s" "+- s" "x ours"
rows=$work/rows.txt
: > "$rows"
for s in $sets; do
  files=$(find "$work/data/$s" -type f | wc -l)
  echo "# $s: $files files, $(du -sh "$work/data/$s" | cut -f1)"
  for f in $formats; do
    a=$(pack "$s" "$f")
    verify "$s" "$a"
    peers=()
    case $f in
      tar) peers=("tar -x|tar -xf $a -C $out" "bsdtar -x|bsdtar -xf $a -C $out"
                  "7zz x|7zz x -y -bso0 -bsp0 -o$out $a") ;;
      tgz) peers=("tar -xz|tar -xzf $a -C $out" "bsdtar -x|bsdtar -xf $a -C $out") ;;
      zip|zip0) peers=("unzip -q -o -d|unzip -q -o $a -d $out" "bsdtar -x|bsdtar -xf $a -C $out"
                       "7zz x|7zz x -y -bso0 -bsp0 -o$out $a") ;;
    esac
    read -r ours ours_sd < <(time_one ours "$TOOL -q -o -d $out $a")
    printf "%-7s %-5s %-22s %9s %8s %8s\n" "$s" "$f" "ruzudozi -q -o -d" "$ours" "$ours_sd" "1.00"
    for p in "${peers[@]}"; do
      label=${p%%|*}
      read -r m sd < <(time_one "$label" "${p#*|}")
      ratio=$(python3 -c "import sys; a,b=sys.argv[1:]; print('-' if a=='FAIL' or b=='FAIL' else '%.2f' % (float(a)/float(b)))" "$m" "$ours")
      printf "%-7s %-5s %-22s %9s %8s %8s\n" "$s" "$f" "$label" "$m" "$sd" "$ratio"
    done
  done
done
echo "(x ours: the peer's time divided by ours; below 1.00 the peer is faster)"
