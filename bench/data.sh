# Data sets the benchmark scripts share; source it. Each is the same bytes on every run here.

# make_word_text FILE MIB: MIB MiB of words and numbers from a fixed-seed generator.
make_word_text() {
  python3 - "$1" "$2" <<'PY'
import random, sys
random.seed(1)
words = [w.encode() for w in ("the of and to in is that for it as with was on be by this are or from at "
         "archive entry header block stream window length distance table code value").split()]
words += [b"%d" % random.getrandbits(20) for _ in range(200)] + [b"\n"] * 20
target = int(sys.argv[2]) << 20
with open(sys.argv[1], "wb") as f:
    written = 0
    while written < target:
        chunk = b" ".join(random.choices(words, k=200000))
        f.write(chunk)
        written += len(chunk)
PY
}

# make_mixed_text FILE: about 24 MB of licences and headers, cut and repeated with variations.
make_mixed_text() {
  python3 - "$1" <<'PY'
import glob, sys, random
random.seed(7)
parts = []
for pat in ('/usr/share/common-licenses/*', '/usr/include/*.h', '/usr/include/*/*.h'):
    for f in sorted(glob.glob(pat)):
        try: parts.append(open(f, 'rb').read())
        except OSError: pass
blob = b''.join(parts)
out = bytearray()
while len(out) < 24_000_000:
    i = random.randrange(0, max(1, len(blob) - 65536))
    out += blob[i:i + random.randrange(4096, 65536)]
open(sys.argv[1], 'wb').write(out[:24_000_000])
PY
}
