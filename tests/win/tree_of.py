#!/usr/bin/env python3
"""Prints the tree below each folder given, one line per name, sorted: 'd NAME', 'f NAME SHA256'
or 'l NAME SHA256-OF-TARGET'. Names are UTF-8; bytes that are no UTF-8 show as \\xNN. For CorpusCliWin_test,
run on the host, so that links are seen as links."""
import hashlib
import os
import sys


def shown(raw: bytes) -> str:
    return raw.decode("utf-8", "backslashreplace")


for root in sys.argv[1:]:
    print("== " + root)
    rows = []
    base = os.fsencode(root)
    for folder, dirs, files in os.walk(base):
        for name in dirs + files:
            path = os.path.join(folder, name)
            rel = shown(os.path.relpath(path, base))
            if os.path.islink(path):
                target = os.readlink(path)
                rows.append("l %s %s" % (rel, hashlib.sha256(target).hexdigest()))
            elif os.path.isdir(path):
                rows.append("d " + rel)
            else:
                with open(path, "rb") as f:
                    rows.append("f %s %s" % (rel, hashlib.sha256(f.read()).hexdigest()))
    for row in sorted(rows):
        print(row)
