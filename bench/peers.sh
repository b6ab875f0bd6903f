#!/usr/bin/env bash
# Whole-process extraction: our command-line tool against the archive tools people use instead,
# on one corpus made from this machine's Debian package files (the same bytes every run here).
# Every archive is made by a real tool; every tool's output is checked once, untimed, before it
# is timed, and a tool that extracts wrong is shown FAILED instead of timed. Never part of CI.
#
# Usage: bench/peers.sh
#   TOOL=path/to/ruzudozi   time that binary instead of building a Release tree
#   ROWS="gz tgz-mixed ..."  only these rows (names as in the table's first column)
#   RUNS=N                   timed runs per tool, median shown (default 3)
#   BENCH_WORK=dir           keep the corpus and archives there between runs (made once)
#   JOBS=N                   build jobs for our tool (default 4)
# bench/peers_mt.sh times the same corpus on 1, 2, 4 and all cores; it sources this file, which
# then stops before its own table.
#
# Columns: MB/s is uncompressed bytes (10^6) per wall second. ratio is this tool's wall time over
# ours (above 1: we are faster); on our own line it is the fastest single-threaded peer's over
# ours, i.e. our MB/s over that peer's. CPU is user+system seconds, RSS the peak resident set
# (of the largest process of the run, as GNU time reports it).
# (mt) marks tools that use more than one thread or process: pigz, lbzip2, pbzip2, 7zz without
# -mmt1, and two-process pipelines (tar -z/-j/-I run a decompressor beside tar).
# shellcheck disable=SC2016,SC2034  # tool commands stay in single quotes; run_one expands them
set -Eeuo pipefail
trap 'echo "peers: stopped by a failing command at line $LINENO" >&2' ERR
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export TZ=UTC  # ZIP stores local times: a fixed zone keeps the archives' bytes fixed
runs=${RUNS:-3}
[[ $runs =~ ^[1-9][0-9]*$ ]] || { echo "peers: RUNS must be a positive number" >&2; exit 2; }

"$here/scripts/setup" --bench
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)
for t in tar bsdtar 7zz zip unzip gzip bzip2 pigz lbzip2 pbzip2 libdeflate-gunzip sha256sum; do
  command -v "$t" > /dev/null || { echo "peers: $t is missing" >&2; exit 2; }
done
[ -x /usr/bin/time ] || { echo "peers: GNU time (/usr/bin/time) is missing" >&2; exit 2; }

if [ -z "${TOOL:-}" ]; then
  build=$here/build-peers
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_APP=OFF -DBUILD_TESTS=OFF \
    > /dev/null
  ninja -C "$build" -j "${JOBS:-4}" ruzudozi > /dev/null
  TOOL=$build/cli/ruzudozi
fi
[ -x "$TOOL" ] || { echo "peers: no tool at $TOOL" >&2; exit 2; }
TOOL=$(cd "$(dirname "$TOOL")" && pwd)/$(basename "$TOOL")

# Output goes to tmpfs, so the disk does not set the pace; the corpus and archives may stay on
# disk (they are read from the page cache after the untimed warm-up).
is_tmpfs() { [ "$(stat -f -c %T "$1" 2> /dev/null)" = tmpfs ] && [ -w "$1" ]; }
cleanup=()
on_exit() {
  local c
  for c in "${cleanup[@]}"; do eval "$c"; done
}
trap on_exit EXIT
if is_tmpfs /dev/shm; then
  out=$(mktemp -d /dev/shm/peers.XXXXXX)
  outwhere="/dev/shm (tmpfs)"
  cleanup+=("rm -rf '$out'")
else
  out=$(mktemp -d /tmp/peers-tmpfs.XXXXXX)
  mount -t tmpfs -o size=4g tmpfs "$out" 2> /dev/null ||
    { rmdir "$out"; echo "peers: no writable tmpfs (/dev/shm) and cannot mount one under /tmp" >&2; exit 2; }
  outwhere="tmpfs mounted at $out"
  cleanup+=("umount '$out'; rmdir '$out'")
fi
D=$out/x
stamp=$out/time

if [ -n "${BENCH_WORK:-}" ]; then
  work=$BENCH_WORK
  mkdir -p "$work"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/peers.XXXXXX")
  cleanup+=("rm -rf '$work'")
fi
work=$(cd "$work" && pwd)

# --- corpus -------------------------------------------------------------------------------------
# Files listed by dpkg for fixed packages, sorted by path, picked evenly from that list, copied with
# fixed modes and times. Packages missing here are skipped; the header prints the corpus digest,
# so two tables are comparable only when it matches.
mixed_pkgs=(llvm-14-dev libclang-common-14-dev qt6-base-dev libstdc++-12-dev cmake-data perl-modules-5.36
  libpython3.11-stdlib linux-libc-dev libc6-dev libc6 libssl-dev libgcc-12-dev binutils-x86-64-linux-gnu
  libqt6gui6 libqt6widgets6 libqt6core6 fonts-ipafont-gothic libperl5.36 gcc-12 cmake libicu72)
small_pkgs=("${mixed_pkgs[@]}" fpc-source-3.2.2 vim-runtime manpages-dev manpages tzdata iso-codes
  adwaita-icon-theme nodejs gnat-12 postgresql-15 git systemd locales xkb-data perl-base python3-pip)
big_pkgs=(libllvm14 libclang-cpp14 libicu72 libqt6core6 libqt6gui6 libqt6widgets6 libstdc++6 libc6
  libssl3 libperl5.36 libpython3.11)

# corpus KIND DIR PACKAGES...: tree KIND=mixed|small, or one file DIR/big.bin (binary) or
# DIR/text.txt (text), or the 100k-entry tree for the listing row.
corpus() {
  "$PY" - "$@" << 'PY'
import os, shutil, subprocess, sys
kind, root, pkgs = sys.argv[1], sys.argv[2], sys.argv[3:]
T = 1700000000  # 2023-11-14, fixed so archives are the same bytes each time

def files(lo, hi, keep=lambda p: True):
    listed = subprocess.run(["dpkg", "-L", *pkgs], capture_output=True, text=True).stdout.split("\n")
    r = set()
    for p in listed:
        if p.startswith("/usr/") and os.path.isfile(p) and not os.path.islink(p) and keep(p):
            if lo <= os.path.getsize(p) <= hi:
                r.add(p)
    return sorted(r)

def pick(c, n):  # evenly spaced over the sorted list: every part of the tree is represented
    return c if len(c) <= n else [c[i * len(c) // n] for i in range(n)]

def tree(paths):
    for p in paths:
        d = os.path.join(root, p.lstrip("/"))
        os.makedirs(os.path.dirname(d), exist_ok=True)
        shutil.copyfile(p, d)
        os.chmod(d, 0o644)
        os.utime(d, (T, T))
    for d, _, _ in sorted(os.walk(root), reverse=True):
        os.chmod(d, 0o755)
        os.utime(d, (T, T))

def concat(paths, name, size):
    os.makedirs(root)
    left = size
    with open(os.path.join(root, name), "wb") as o:
        for p in paths:
            with open(p, "rb") as f:
                b = f.read(left)
            o.write(b)
            left -= len(b)
            if not left:
                break
    os.utime(os.path.join(root, name), (T, T))
    if left:
        sys.exit("corpus: only %d of %d bytes for %s" % (size - left, size, name))

if kind == "mixed":
    tree(pick(files(0, 8 << 20), 7000))
elif kind == "small":
    tree(pick(files(256, 32 << 10), 26000))
elif kind == "big":
    concat(files(1, 1 << 40, lambda p: ".so" in os.path.basename(p)), "big.bin", 110_000_000)
elif kind == "text":
    ext = (".h", ".hpp", ".txt", ".pm", ".pod", ".py", ".cmake", ".rst", ".c", ".cc", ".cpp", ".pas", ".pp")
    concat(files(1, 1 << 40, lambda p: p.endswith(ext)), "text.txt", 24_000_000)
elif kind == "list":  # 1000 folders of 100 short files: a listing of 100,000 entries
    for d in range(1000):
        os.makedirs(os.path.join(root, "l", "d%03d" % d))
        for f in range(100):
            with open(os.path.join(root, "l", "d%03d" % d, "f%03d.txt" % f), "w") as o:
                o.write("entry %d of folder %d\n" % (f, d))
    tree([])
PY
}

# made NAME CMD...: runs CMD (which writes "$tmp") only when $work/NAME is missing, then moves the
# result into place, so an interrupted build never leaves a half-made file or tree behind.
made() {
  local name=$1
  shift
  [ -e "$work/$name" ] && return 0
  tmp=$work/.$name.part
  rm -rf "$tmp"
  echo "peers: making $name" >&2
  "$@"
  mv "$tmp" "$work/$name"
}
set_mixed() { corpus mixed "$tmp" "${mixed_pkgs[@]}"; }
set_small() { corpus small "$tmp" "${small_pkgs[@]}"; }
set_big() { corpus big "$tmp" "${big_pkgs[@]}"; }
set_text() { corpus text "$tmp" "${small_pkgs[@]}"; }
# The listing tree is only the source of its ZIP; it is made on tmpfs and removed.
set_list() { corpus list "$out/list" && (cd "$out/list" && zip -q -r "$tmp" l) && rm -rf "$out/list"; }

# Archive makers; SRC is a corpus folder under $work, each holding one top folder (usr or l).
src_files() { (cd "$1" && find usr -type f | LC_ALL=C sort); }
mk_zip() { src_files "$work/$src" | (cd "$work/$src" && zip -q "$@" "$tmp" -@); }
mk_7z() { (cd "$work/$src" && 7zz a -tzip -bd -bso0 -bsp0 "$@" "$tmp" usr); }
mk_tar() {
  tar -C "$work/$src" --sort=name --owner=0 --group=0 --numeric-owner "$@" -cf "$tmp" usr
}
mk_one() { "$@" "$work/big/big.bin" > "$tmp"; }  # gzip keeps the name big.bin in its header
mk_ppmd_text() {
  (cd "$work/text" && 7zz a -tzip -bd -bso0 -bsp0 -mm=PPMd -mmem=256m -mo=16 "$tmp" text.txt)
}

need() {  # need ARCHIVE: makes the corpus and the archive a row reads
  src=mixed
  case $1 in
    *small*) src=small ;;
    big.*) src=big ;;
    text.*) src=text ;;
  esac
  [ "$1" = list100k.zip ] || made "$src" "set_$src"
  case $1 in
    mixed-stored.zip) made "$1" mk_zip -0 ;;
    mixed-deflate.zip | small.zip) made "$1" mk_zip ;;
    mixed-crypto.zip) made "$1" mk_zip -P "$password" ;;
    mixed-deflate64.zip) made "$1" mk_7z -mm=Deflate64 ;;
    mixed-bzip2.zip) made "$1" mk_7z -mm=BZip2 ;;
    mixed-lzma.zip) made "$1" mk_7z -mm=LZMA ;;
    mixed-ppmd.zip) made "$1" mk_7z -mm=PPMd ;;
    text-ppmd.zip) made "$1" mk_ppmd_text ;;
    mixed.tar | small.tar) made "$1" mk_tar ;;
    mixed.tar.gz | small.tar.gz) made "$1" mk_tar -z ;;
    mixed.tar.bz2) made "$1" mk_tar -j ;;
    mixed.tar.xz) made "$1" mk_tar -I 'xz -T4 --block-size=16MiB' ;;  # blocks: xz can decode them in parallel
    big.bin.gz) made "$1" mk_one gzip -c ;;
    big.bzip2.bz2) made "$1" mk_one bzip2 -c ;;
    big.lbzip2.bz2) made "$1" mk_one lbzip2 -c ;;
    big.pbzip2.bz2) made "$1" mk_one pbzip2 -c ;;
    list100k.zip) made "$1" set_list ;;
    *) echo "peers: no maker for $1" >&2; exit 2 ;;
  esac
}
password=bench-pass  # a benchmark fixture, not a secret

# --- checks -------------------------------------------------------------------------------------
# A tree's digest: every regular file's path and contents, in a fixed order.
tree_sum() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0r sha256sum) | sha256sum | cut -c1-16; }
declare -A sums bytes contents
ref_sum() {  # digests and size of a corpus folder, computed once per run of the script
  if [ -z "${sums[$1]:-}" ]; then
    sums[$1]=$(tree_sum "$work/$1")
    bytes[$1]=$(find "$work/$1" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
    # The one-file sets are compared by contents only: each tool names its output its own way.
    [ "$(find "$work/$1" -type f | wc -l)" != 1 ] || contents[$1]=$(cat "$work/$1"/* | sha256sum)
  fi
}
# verify KIND SRC: did the last run leave exactly the source's files in $D (tree), or the
# source's one file (file), or a listing of all 100,000 names in $D.lst (list)?
verify() {
  case $1 in
    tree) [ "$(tree_sum "$D")" = "${sums[$2]}" ] ;;
    file) [ "$(find "$D" -type f | wc -l)" = 1 ] && [ "$(cat "$D"/* | sha256sum)" = "${contents[$2]}" ] ;;
    list) [ "$(grep -c 'd[0-9]\{3\}/f[0-9]\{3\}\.txt' "$D.lst")" = 100000 ] ;;
  esac
}

# --- timing -------------------------------------------------------------------------------------
pyzip='import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])'
ours_x='"$TOOL" -q -o -j 1 -d "$D" "$A"'
x7='7zz x -y -bd -bso0 -bsp0 -mmt1 -o"$D" "$A"'
x7mt='7zz x -y -bd -bso0 -bsp0 -o"$D" "$A"'

# One row: row NAME KIND ARCHIVE, then tool LABEL MT CMD for each tool (ours first), then
# run_row. CMD is evaluated with $A the archive and $D the empty output folder.
row() {
  rname=$1 rkind=$2 rarch=$3
  labels=()
  mts=()
  cmds=()
  pins=()
}
tool() { labels+=("$1") mts+=("$2") cmds+=("$3"); }
wanted() { [ -z "${ROWS:-}" ] || [[ " $ROWS " == *" $1 "* ]]; }

# run_one I: one run of tool I into a fresh $D; sets wall (s), cpu (s), rss (MB), rc. When the
# row gives the tool a core count (pins[I] = N), the run is held to cores 0..N-1 and its command
# sees that count as $n.
run_one() {
  rm -rf "$D" "$D.lst"
  mkdir "$D"
  local t0=$EPOCHREALTIME u s m n=${pins[$1]:-} pin=""
  [ -z "$n" ] || pin="taskset -c 0-$((n - 1))"
  rc=0
  eval "/usr/bin/time -f '%U %S %M' -o \"\$stamp\" $pin ${cmds[$1]}" 2> "$out/err" || rc=$?
  local t1=$EPOCHREALTIME
  wall=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.4f", b - a}')
  read -r u s m < <(tail -n 1 "$stamp")
  cpu=$(awk -v u="$u" -v s="$s" 'BEGIN {printf "%.2f", u + s}')
  rss=$(awk -v m="$m" 'BEGIN {printf "%.0f", m / 1024}')
}
first_error() { grep -v '^Command exited' "$out/err" | head -n 1 | cut -c1-60 || true; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

# measure: every tool of the row once, checked, then RUNS timed runs of each, interleaved. Fills
# the caller's arrays state (ok or why not), wmed, cmed, rmed (median wall s, CPU s, RSS MB) and
# sets src, the corpus folder the row reads.
measure() {
  need "$rarch"
  src=${rarch%%[-.]*}
  local A=$work/$rarch n=${#labels[@]} i r k
  [ "$rkind" = list ] || ref_sum "$src"
  local -a walls cpus rsss
  for ((i = 0; i < n; i++)); do  # warm-up: also fills the page cache with the archive
    run_one "$i"
    if [ "$rc" != 0 ]; then state[i]="FAILED (exit $rc: $(first_error))"
    elif ! verify "$rkind" "$src"; then state[i]="FAILED (wrong output)"
    else state[i]=ok; fi
  done
  for ((r = 0; r < runs; r++)); do  # interleaved, starting one tool later each run
    for ((k = 0; k < n; k++)); do
      i=$(((k + r) % n))
      [ "${state[i]}" = ok ] || continue
      run_one "$i"
      walls[i]+=" $wall" cpus[i]+=" $cpu" rsss[i]+=" $rss"
      [ "$rc" = 0 ] || state[i]="FAILED (exit $rc, timed run)"
    done
  done
  rm -rf "$D" "$D.lst"
  for ((i = 0; i < n; i++)); do
    [ "${state[i]}" = ok ] || continue
    # shellcheck disable=SC2086
    wmed[i]=$(median ${walls[i]}) cmed[i]=$(median ${cpus[i]}) rmed[i]=$(median ${rsss[i]})
  done
}

run_row() {
  wanted "$rname" || return 0
  local -a state wmed cmed rmed
  local src n=${#labels[@]} i best=""
  measure
  for ((i = 0; i < n; i++)); do
    [ "${state[i]}" = ok ] || continue
    if ((i > 0)) && [ -z "${mts[i]}" ]; then
      best=$(awk -v a="$best" -v b="${wmed[i]}" 'BEGIN {print (a == "" || b < a) ? b : a}')
    fi
  done
  local mb=-
  [ "$rkind" = list ] || mb=${bytes[$src]}
  for ((i = 0; i < n; i++)); do
    if [ "${state[i]}" != ok ]; then
      printf '%-16s %-34s %s\n' "$rname" "${labels[i]}${mts[i]:+ (mt)}" "${state[i]}"
      continue
    fi
    local ours=${wmed[0]:-} ref=${wmed[i]} rate=- ratio=-
    ((i == 0)) && ref=$best
    [ "$mb" = - ] || rate=$(awk -v b="$mb" -v w="${wmed[i]}" 'BEGIN {printf "%.0f", b / 1e6 / w}')
    [ -n "$ours" ] && [ -n "$ref" ] && ratio=$(awk -v o="$ours" -v p="$ref" 'BEGIN {printf "%.2f", p / o}')
    printf '%-16s %-34s %8.3f %7s %6s %7.2f %6.0f\n' "$rname" "${labels[i]}${mts[i]:+ (mt)}" \
      "${wmed[i]}" "$rate" "$ratio" "${cmed[i]}" "${rmed[i]}"
  done
}

# header TITLE: the corpus (made when missing) and the machine, so two tables can be compared.
header() {
  echo "peers: building the corpus and archives (once per work folder)" >&2
  local a corpus_id model
  for a in mixed small big text; do
    made "$a" "set_$a"
    ref_sum "$a"
  done
  corpus_id=$(for a in mixed small big text; do echo "${sums[$a]}"; done | sha256sum | cut -c1-12)
  model=$(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)
  echo "$1, median of $runs runs after an untimed, checked warm-up"
  echo "cores (nproc): $(nproc)   cpu: ${model:-unknown}   load average: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "ours: $TOOL   output: $outwhere   corpus: $work (digest $corpus_id)"
  for a in mixed small big text; do
    printf '  %-6s %6d files %9.1f MB\n' "$a" "$(find "$work/$a" -type f | wc -l)" "$(awk -v b="${bytes[$a]}" 'BEGIN {print b / 1e6}')"
  done
}
# Sourced by peers_mt.sh: everything above is shared, the single-threaded table is this file's.
[[ ${BASH_SOURCE[0]} == "$0" ]] || return 0

# --- the table ----------------------------------------------------------------------------------
header "Whole-process extraction"
echo "ratio: this tool's wall time over ours (above 1: we are faster); on our line, over the fastest single-threaded peer's"
printf '%-16s %-34s %8s %7s %6s %7s %6s\n' row tool "wall s" "MB/s" ratio "CPU s" "RSS MB"

zip_peers() {  # the general ZIP readers
  tool "unzip" "" 'unzip -qq -o '"$1"' "$A" -d "$D"'
  tool "7zz -mmt1" "" "${x7/-mmt1/-mmt1 $2}"
  tool "bsdtar" "" 'bsdtar '"$3"' -xf "$A" -C "$D"'
}
row zip-stored tree mixed-stored.zip; tool ours "" "$ours_x"; zip_peers "" "" ""; run_row
row zip-deflate tree mixed-deflate.zip; tool ours "" "$ours_x"; zip_peers "" "" ""; run_row
row zip-deflate64 tree mixed-deflate64.zip; tool ours "" "$ours_x"; zip_peers "" "" ""; run_row
row zip-crypto tree mixed-crypto.zip; tool ours "" '"$TOOL" -q -o -j 1 -p "$password" -d "$D" "$A"'
  zip_peers '-P "$password"' '-p"$password"' '--passphrase "$password"'; run_row
row zip-small tree small.zip; tool ours "" "$ours_x"; zip_peers "" "" ""; run_row

row gz file big.bin.gz; tool ours "" "$ours_x"
  tool "gzip -dc" "" 'gzip -dc "$A" > "$D/big.bin"'
  tool "libdeflate-gunzip -c" "" 'libdeflate-gunzip -c "$A" > "$D/big.bin"'
  tool "7zz -mmt1" "" "$x7"
  tool "pigz -dc" mt 'pigz -dc "$A" > "$D/big.bin"'; run_row

for s in mixed small; do
  row "tar-$s" tree "$s.tar"; tool ours "" "$ours_x"
    tool "GNU tar -xf" "" 'tar -xf "$A" -C "$D"'
    tool "bsdtar -xf" "" 'bsdtar -xf "$A" -C "$D"'; run_row
  row "tgz-$s" tree "$s.tar.gz"; tool ours "" "$ours_x"
    tool "bsdtar -xf" "" 'bsdtar -xf "$A" -C "$D"'
    tool "GNU tar -xzf" mt 'tar -xzf "$A" -C "$D"'
    tool "tar -I pigz" mt 'tar -I pigz -xf "$A" -C "$D"'
    tool "tar -I libdeflate-gunzip" mt 'tar -I libdeflate-gunzip -xf "$A" -C "$D"'; run_row
done
row tbz-mixed tree mixed.tar.bz2; tool ours "" "$ours_x"
  tool "bsdtar -xf" "" 'bsdtar -xf "$A" -C "$D"'
  tool "GNU tar -xjf" mt 'tar -xjf "$A" -C "$D"'
  tool "tar -I lbzip2" mt 'tar -I lbzip2 -xf "$A" -C "$D"'; run_row

for maker in bzip2 lbzip2 pbzip2; do
  row "bz2-$maker" file "big.$maker.bz2"; tool ours "" "$ours_x"
    tool "bzip2 -dc" "" 'bzip2 -dc "$A" > "$D/big.bin"'
    tool "7zz -mmt1" "" "$x7"
    tool "lbzip2 -n1 -dc" "" 'lbzip2 -n1 -dc "$A" > "$D/big.bin"'
    tool "pbzip2 -p1 -dc" "" 'pbzip2 -p1 -dc "$A" > "$D/big.bin"'
    tool "lbzip2 -dc" mt 'lbzip2 -dc "$A" > "$D/big.bin"'
    tool "pbzip2 -dc" mt 'pbzip2 -dc "$A" > "$D/big.bin"'
    tool "7zz" mt "$x7mt"; run_row
done

row zip-bzip2 tree mixed-bzip2.zip; tool ours "" "$ours_x"
  tool "7zz -mmt1" "" "$x7"
  tool "python3 zipfile" "" '"$PY" -c "$pyzip" "$A" "$D"'
  tool "7zz" mt "$x7mt"; run_row
for m in lzma ppmd; do
  row "zip-$m" tree "mixed-$m.zip"; tool ours "" "$ours_x"
    tool "7zz -mmt1" "" "$x7"
    tool "bsdtar -xf" "" 'bsdtar -xf "$A" -C "$D"'; run_row
done
row zip-ppmd-text tree text-ppmd.zip; tool ours "" "$ours_x"
  tool "7zz -mmt1" "" "$x7"
  tool "bsdtar -xf" "" 'bsdtar -xf "$A" -C "$D"'; run_row

row list-100k list list100k.zip; tool ours "" '"$TOOL" -j 1 -l "$A" > "$D.lst"'
  tool "unzip -l" "" 'unzip -l "$A" > "$D.lst"'
  tool "7zz l" "" '7zz l "$A" > "$D.lst"'
  tool "bsdtar -tf" "" 'bsdtar -tf "$A" > "$D.lst"'; run_row
