#!/usr/bin/env bash
# Whole-process speed of the command-line tool on shrunk, reduced and imploded entries against
# unzip and 7zz (best of N runs, wall and CPU seconds, and our time over theirs). The inputs
# are the corpus's PKZIP-made legacy archives, each packed into one large archive of many
# copies of its entries, so that decoding rather than start-up is measured; the corpus
# archives themselves are timed as they are too.
# Usage: bench/legacy_speed.sh [path/to/ruzudozi] [copies] [runs]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$here/build/release/cli/ruzudozi}
copies=${2:-200}
runs=${3:-3}
corpus=$here/../shared/corpus/zip
[ -x "$tool" ] || { echo "legacy_speed: no tool at $tool (build with -DCMAKE_BUILD_TYPE=Release)" >&2; exit 2; }
[ -d "$corpus" ] || { echo "legacy_speed: no corpus at $corpus" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/legacy-speed.XXXXXX")
trap 'rm -rf "$work"' EXIT

# One archive per method family: every legacy entry of the given corpus archives, copied
# $copies times under numbered folders (the compressed bytes as PKZIP wrote them).
python3 - "$corpus" "$work" "$copies" <<'PY'
import struct, sys, zipfile, zlib
corpus, work, copies = sys.argv[1], sys.argv[2], int(sys.argv[3])
sets = {
    "shrunk": ["sharpcompress/Zip.shrink.zip", "zip-rs/legacy-shrink.zip"],
    "reduced": ["sharpcompress/Zip.reduce%d.zip" % i for i in range(1, 5)] + ["zip-rs/legacy-reduce.zip"],
    "imploded": ["sharpcompress/Zip.implode.zip", "zip-rs/legacy-implode.zip"],
}
methods = {"shrunk": {1}, "reduced": {2, 3, 4, 5}, "imploded": {6}}
for kind, files in sets.items():
    entries = []
    for f in files:
        raw = open(f"{corpus}/{f}", "rb").read()
        for i in zipfile.ZipFile(f"{corpus}/{f}").infolist():
            if i.compress_type in methods[kind]:
                off = i.header_offset
                n, e = struct.unpack("<HH", raw[off + 26:off + 30])
                data = raw[off + 30 + n + e: off + 30 + n + e + i.compress_size]
                entries.append((i, data))
    out, central = bytearray(), bytearray()
    count = 0
    for c in range(copies):
        for k, (i, data) in enumerate(entries):
            name = f"{c:04d}/{k}.bin".encode()
            fields = struct.pack("<HHHHHIIIHH", 10, i.flag_bits & 6, i.compress_type, 0, 0x21,
                                 i.CRC, len(data), i.file_size, len(name), 0)
            central += b"PK\1\2" + struct.pack("<H", 10) + fields + struct.pack("<HHHIi", 0, 0, 0, 0, len(out)) + name
            out += b"PK\3\4" + fields + name + data
            count += 1
    cd = len(out)
    out += central + b"PK\5\6" + struct.pack("<HHHHIIH", 0, 0, count, count, len(central), cd, 0)
    open(f"{work}/{kind}.zip", "wb").write(out)
PY

best() {
  local bw= bc=
  for _ in $(seq "$runs"); do
    rm -rf "$work/out"
    /usr/bin/time -f "%e %U %S" -o "$work/time.txt" "$@" > /dev/null 2>&1 || true
    read -r w u s < "$work/time.txt"
    local c; c=$(awk "BEGIN { print $u + $s }")
    if [ -z "$bw" ] || awk "BEGIN { exit !($w < $bw) }"; then bw=$w; fi
    if [ -z "$bc" ] || awk "BEGIN { exit !($c < $bc) }"; then bc=$c; fi
  done
  echo "$bw $bc"
}
ratio() { awk "BEGIN { if ($2 > 0) printf \"%.2f\", $1 / $2; else print \"-\" }"; }

printf "%-34s %-7s %9s %9s %9s %9s %9s %9s %8s %8s\n" archive mode ours-wall ours-cpu unzip-wall unzip-cpu 7zz-wall 7zz-cpu ours/unz ours/7zz
row() {  # name archive mode
  local a=$2 m=$3 ow oc uw uc sw sc
  if [ "$m" = test ]; then
    "$tool" -q -t "$a" || { echo "legacy_speed: $a does not test clean" >&2; exit 1; }
    read -r ow oc <<< "$(best "$tool" -q -t "$a")"
    read -r uw uc <<< "$(best unzip -tqq "$a")"
    read -r sw sc <<< "$(best 7zz t "$a")"
  else
    read -r ow oc <<< "$(best "$tool" -q -o -d "$work/out" "$a")"
    read -r uw uc <<< "$(best unzip -qq -o -d "$work/out" "$a")"
    read -r sw sc <<< "$(best 7zz x -y -o"$work/out" "$a")"
  fi
  printf "%-34s %-7s %9s %9s %9s %9s %9s %9s %8s %8s\n" "$1" "$m" "$ow" "$oc" "$uw" "$uc" "$sw" "$sc" \
    "$(ratio "$oc" "$uc")" "$(ratio "$oc" "$sc")"
}
for kind in shrunk imploded; do
  for m in test extract; do row "$kind x$copies" "$work/$kind.zip" "$m"; done
done
for f in sharpcompress/Zip.shrink.zip sharpcompress/Zip.implode.zip zip-rs/legacy-shrink.zip zip-rs/legacy-implode.zip; do
  row "$f" "$corpus/$f" test
done
# No peer decodes reduced entries: ours alone.
"$tool" -q -t "$work/reduced.zip" || { echo "legacy_speed: reduced.zip does not test clean" >&2; exit 1; }
read -r ow oc <<< "$(best "$tool" -q -t "$work/reduced.zip")"
printf "%-34s %-7s %9s %9s   (no peer decodes reduced entries)\n" "reduced x$copies" test "$ow" "$oc"
