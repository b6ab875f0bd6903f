#!/usr/bin/env bash
# Builds the benchmark data in folder $1: mixed.bin (C headers, shared libraries and an
# incompressible part, about 24 MB) and mixed-d64.zip (the same file as Deflate64 by 7-Zip),
# plus mixed.zip (Info-ZIP, deflate -6) for the whole-process comparison.
set -euo pipefail
out=${1:?usage: make_corpus.sh FOLDER}
mkdir -p "$out"
cd "$out"
if [ ! -s mixed.bin ]; then
  # Sorted lists keep the data the same from run to run on one machine.
  { find /usr/include -type f -name '*.h' | LC_ALL=C sort | head -n 3000 | xargs cat 2>/dev/null | head -c 10000000 || true
    find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' | LC_ALL=C sort | head -n 60 | xargs cat 2>/dev/null | head -c 10000000 || true
    # Incompressible part: a fixed-seed generator, so it is the same every time.
    python3 -c "import random,sys; r=random.Random(1); sys.stdout.buffer.write(r.randbytes(4000000))"
  } > mixed.bin
fi
[ -s mixed-d64.zip ] || 7zz a -tzip -mm=Deflate64 -mx=9 mixed-d64.zip mixed.bin >/dev/null
[ -s mixed.zip ] || zip -q -6 mixed.zip mixed.bin
