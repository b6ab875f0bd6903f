#!/usr/bin/env python3
"""The small-file benchmark tree under ROOT: small/ holds 26,000 files of 200 to 10,000 random
bytes in 260 folders, mixed/ 7,000 files of repeated text lines in 70 folders. The same bytes
every time (a fixed seed)."""
import os
import random
import sys

root = sys.argv[1]
r = random.Random(1)
for i in range(26000):
    d = os.path.join(root, 'small', 'd%03d' % (i % 260))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'f%05d.txt' % i), 'wb') as f:
        f.write(r.randbytes(r.randint(200, 10000)))
for i in range(7000):
    d = os.path.join(root, 'mixed', 'd%02d' % (i % 70))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'g%04d.bin' % i), 'wb') as f:
        f.write((b'text line %d\n' % i) * r.randint(10, 3000))
