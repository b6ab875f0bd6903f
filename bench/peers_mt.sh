#!/usr/bin/env bash
# Whole-process extraction on several cores: our tool at -j N beside the peers that use threads,
# each run held to cores 0..N-1 with taskset, so that N is the number of cores it really had.
# Same corpus, archives, checks and interleaving as bench/peers.sh (whose code this sources).
#
# Usage: bench/peers_mt.sh
#   CORES="2 4"   core counts to time (default: 1 2 4 and nproc); 1 is always timed, since the
#                 speed-ups are against our own -j 1 and single-threaded peers are timed there
#   ROWS="tbz-mixed zip-deflate ..."   only these rows (names as in the first column)
#   RUNS, TOOL, BENCH_WORK, JOBS       as for bench/peers.sh
#
# Per row, a matrix of MB/s (uncompressed 10^6 bytes per wall second) by core count. A peer that
# cannot use more than C cores (one thread: C = 1; tar beside one decompressor: C = 2) is timed up
# to C cores only. Then:
#   ours / peer   our MB/s over the fastest peer's on N cores or fewer (a tool given N cores can
#                 be held to fewer, so its best on fewer is what it gives on N)
#   ours / -j 1   our MB/s over our own on one core
# and our CPU seconds and peak RSS. A summary of every row and core count closes the table.
# shellcheck disable=SC2016,SC2034  # tool commands stay in single quotes; run_one expands them
set -Eeuo pipefail
# shellcheck source=bench/peers.sh
source "$(dirname "${BASH_SOURCE[0]}")/peers.sh"
for t in taskset xz; do
  command -v "$t" > /dev/null || { echo "peers_mt: $t is missing" >&2; exit 2; }
done

ncpu=$(nproc)
read -r -a cols <<< "${CORES:-1 2 4 $ncpu}"
for c in "${cols[@]}"; do
  if ! [[ $c =~ ^[1-9][0-9]*$ ]] || ((c > ncpu)); then
    echo "peers_mt: CORES takes counts from 1 to $ncpu, not '$c'" >&2
    exit 2
  fi
done
mapfile -t cols < <(printf '%s\n' 1 "${cols[@]}" | sort -n -u)
ncol=${#cols[@]}

# A row: mrow NAME KIND ARCHIVE, then peer LABEL CAP CMD for each tool (ours first; CAP 0: as
# many cores as it gets), then run_mrow. CMD sees $n, the core count of the run.
mrow() {
  row "$@"
  plabels=()
  pcaps=()
  ent_peer=()
}
peer() {
  local p=${#plabels[@]} c j full=""
  plabels+=("$1") pcaps+=("$2")
  for ((j = 0; j < ncol; j++)); do
    c=${cols[j]}
    # Up to its cap, and once on the first count that gives it all the cores it can use.
    if (($2 == 0 || c <= $2)) || [ -z "$full" ]; then
      labels+=("$1 (N=$c)") cmds+=("$3") pins+=("$c") ent_peer+=("$p")
    fi
    (($2 == 0 || c < $2)) || full=$c
  done
}
ours() { peer "ours -j N" 0 "$1"; }

summary=()
goals=([2]=1.6 [4]=2.5 [8]=3.0)  # issue 15's speed-ups for ZIP rows; 8 stands for 8 and more
run_mrow() {
  wanted "$rname" || return 0
  local -a state wmed cmed rmed
  local src np=${#plabels[@]} ne=${#labels[@]} i j p c
  local load0 t0=$SECONDS
  load0=$(cut -d' ' -f1-3 /proc/loadavg)
  measure
  # cell[p,j]: peer p's entry on column j. best*[j]: the fastest peer's figure on as many cores
  # or fewer, since a tool given N cores can be held to fewer (and tar beside its decompressor
  # may run faster on one core than across two: the pipe's wake-ups then stay on one core).
  local -A cell
  local -a best bestp bestn
  for ((i = 0; i < ne; i++)); do
    p=${ent_peer[i]}
    for ((j = 0; j < ncol; j++)); do
      ((cols[j] != pins[i])) || cell[$p,$j]=$i
      if ((p == 0 || cols[j] < pins[i])) || [ "${state[i]}" != ok ]; then continue; fi
      if awk -v a="${best[j]:-}" -v b="${wmed[i]}" 'BEGIN {exit !(a == "" || b < a)}'; then
        best[j]=${wmed[i]} bestp[j]=$p bestn[j]=${pins[i]}
      fi
    done
  done
  local mb=${bytes[$src]} line v
  printf '\n%s: %s, %.1f MB, load average %s at its start\n' "$rname" "$rarch" \
    "$(awk -v b="$mb" 'BEGIN {print b / 1e6}')" "$load0"
  line=$(printf '%-34s' "MB/s on N cores")
  for c in "${cols[@]}"; do line+=$(printf ' %8s' "$c"); done
  echo "$line"
  for ((p = 0; p < np; p++)); do
    line=$(printf '  %-32s' "${plabels[p]}")
    for ((j = 0; j < ncol; j++)); do
      i=${cell[$p,$j]:-} v=""
      if [ -n "$i" ]; then
        v=FAILED
        [ "${state[i]}" != ok ] || v=$(awk -v b="$mb" -v w="${wmed[i]}" 'BEGIN {printf "%.0f", b / 1e6 / w}')
      fi
      line+=$(printf ' %8s' "$v")
    done
    echo "$line"
  done
  # ours is entry j of peer 0 on column j: it runs on every count.
  local -a oursr spd
  local ratio_l spd_l cpu_l rss_l one=""
  ratio_l=$(printf '  %-32s' "ours / fastest peer") spd_l=$(printf '  %-32s' "ours / ours -j 1")
  cpu_l=$(printf '  %-32s' "ours CPU s") rss_l=$(printf '  %-32s' "ours peak RSS MB")
  [ "${state[0]}" != ok ] || one=${wmed[0]}
  for ((j = 0; j < ncol; j++)); do
    oursr[j]=- spd[j]=-
    if [ "${state[j]}" = ok ]; then
      [ -z "${best[j]:-}" ] || oursr[j]=$(awk -v o="${wmed[j]}" -v p="${best[j]}" 'BEGIN {printf "%.2f", p / o}')
      [ -z "$one" ] || spd[j]=$(awk -v o="${wmed[j]}" -v p="$one" 'BEGIN {printf "%.2f", p / o}')
      cpu_l+=$(printf ' %8s' "${cmed[j]}") rss_l+=$(printf ' %8s' "${rmed[j]}")
    else
      cpu_l+=$(printf ' %8s' -) rss_l+=$(printf ' %8s' -)
    fi
    ratio_l+=$(printf ' %8s' "${oursr[j]}") spd_l+=$(printf ' %8s' "${spd[j]}")
  done
  printf '%s\n' "$ratio_l" "$spd_l" "$cpu_l" "$rss_l"
  echo "  (row took $((SECONDS - t0)) s)"
  for ((i = 0; i < ne; i++)); do
    [ "${state[i]}" = ok ] || echo "  ${labels[i]}: ${state[i]}"
  done
  # The summary: one line per core count.
  local goal rate prate pl
  for ((j = 0; j < ncol; j++)); do
    c=${cols[j]} goal=-
    if [[ $rname == zip-* ]] && ((c >= 2)); then
      goal=${goals[$((c >= 8 ? 8 : c >= 4 ? 4 : 2))]}
      [ "${spd[j]}" = - ] || goal+=$(awk -v s="${spd[j]}" -v g="$goal" 'BEGIN {print (s >= g) ? " met" : " short"}')
    fi
    rate=- prate=- pl=-
    [ "${state[j]}" != ok ] || rate=$(awk -v b="$mb" -v w="${wmed[j]}" 'BEGIN {printf "%.0f", b / 1e6 / w}')
    if [ -n "${best[j]:-}" ]; then
      prate=$(awk -v b="$mb" -v w="${best[j]}" 'BEGIN {printf "%.0f", b / 1e6 / w}')
      pl=${plabels[${bestp[j]}]}
      ((bestn[j] == c)) || pl+=" on ${bestn[j]}"
    fi
    summary+=("$(printf '%-14s %5s %9s  %-30s %6s %7s %7s %-9s %6s' "$rname" "$c" "$rate" "$pl" "$prate" \
      "${oursr[j]}" "${spd[j]}" "$goal" "$([ "${state[j]}" = ok ] && echo "${rmed[j]}" || echo -)")")
  done
}

t_start=$SECONDS
header "Whole-process extraction on 1 to $ncpu cores (taskset -c 0-(N-1))"
echo "core counts timed: ${cols[*]}"

x7n='7zz x -y -bd -bso0 -bsp0 -mmt$n -o"$D" "$A"'
ours_j='"$TOOL" -q -o -j $n -d "$D" "$A"'
bsdtar_x='bsdtar -xf "$A" -C "$D"'

# Issue 15's rows.
mrow tbz-mixed tree mixed.tar.bz2; ours "$ours_j"
  peer "bsdtar -xf" 1 "$bsdtar_x"
  peer "GNU tar -xjf" 2 'tar -xjf "$A" -C "$D"'
  peer 'tar -I "lbzip2 -n N"' 0 'tar -I "lbzip2 -n $n" -xf "$A" -C "$D"'
  peer "7zz e -so -mmtN | tar -x" 0 'sh -c '\''7zz e -so -bd -mmt"$1" "$2" | tar -xf - -C "$3"'\'' sh "$n" "$A" "$D"'
  run_mrow
for maker in lbzip2 pbzip2 bzip2; do
  mrow "bz2-$maker" file "big.$maker.bz2"; ours "$ours_j"
    peer "bzip2 -dc" 1 'bzip2 -dc "$A" > "$D/big.bin"'
    peer "lbzip2 -n N -dc" 0 'lbzip2 -n $n -dc "$A" > "$D/big.bin"'
    peer "pbzip2 -pN -dc" 0 'pbzip2 -p$n -dc "$A" > "$D/big.bin"'
    peer "7zz x -mmtN" 0 "$x7n"
    run_mrow
done
for s in mixed small; do
  mrow "tgz-$s" tree "$s.tar.gz"; ours "$ours_j"
    peer "bsdtar -xf" 1 "$bsdtar_x"
    peer "GNU tar -xzf" 2 'tar -xzf "$A" -C "$D"'
    peer "tar -I libdeflate-gunzip" 2 'tar -I libdeflate-gunzip -xf "$A" -C "$D"'
    peer 'tar -I "pigz -p N"' 0 'tar -I "pigz -p $n" -xf "$A" -C "$D"'
    run_mrow
done
mrow zip-bzip2 tree mixed-bzip2.zip; ours "$ours_j"
  peer "7zz x -mmtN" 0 "$x7n"
  peer "python3 zipfile" 1 '"$PY" -c "$pyzip" "$A" "$D"'
  run_mrow

# Issue 14's other ZIP rows.
for r in stored:mixed-stored deflate:mixed-deflate deflate64:mixed-deflate64 small:small; do
  mrow "zip-${r%%:*}" tree "${r#*:}.zip"; ours "$ours_j"
    peer "unzip" 1 'unzip -qq -o "$A" -d "$D"'
    peer "7zz x -mmtN" 0 "$x7n"
    peer "bsdtar -xf" 1 "$bsdtar_x"
    run_mrow
done
mrow zip-crypto tree mixed-crypto.zip; ours '"$TOOL" -q -o -j $n -p "$password" -d "$D" "$A"'
  peer "unzip" 1 'unzip -qq -o -P "$password" "$A" -d "$D"'
  peer "7zz x -mmtN" 0 "${x7n/-mmt/-p\"\$password\" -mmt}"
  peer "bsdtar -xf" 1 'bsdtar --passphrase "$password" -xf "$A" -C "$D"'
  run_mrow
for r in lzma:mixed-lzma ppmd:mixed-ppmd ppmd-text:text-ppmd; do
  mrow "zip-${r%%:*}" tree "${r#*:}.zip"; ours "$ours_j"
    peer "7zz x -mmtN" 0 "$x7n"
    peer "bsdtar -xf" 1 "$bsdtar_x"
    run_mrow
done

# Not in either table: the one row where -j already decodes in parallel (xz blocks).
mrow txz-mixed tree mixed.tar.xz; ours "$ours_j"
  peer "bsdtar -xf" 1 "$bsdtar_x"
  peer 'tar -I "xz -T N"' 0 'tar -I "xz -T $n" -xf "$A" -C "$D"'
  run_mrow

echo
echo "Summary (ours/peer: our MB/s over the fastest peer's on N cores or fewer; goal: issue 15's ZIP speed-up)"
printf '%-14s %5s %9s  %-30s %6s %7s %7s %-9s %6s\n' row cores "ours MB/s" "fastest peer, N cores or fewer" \
  "MB/s" "vs peer" "vs -j1" goal "RSS MB"
printf '%s\n' "${summary[@]}"
echo "cores (nproc): $ncpu   load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)   run took $(((SECONDS - t_start) / 60)) min $(((SECONDS - t_start) % 60)) s"
