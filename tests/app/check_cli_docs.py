#!/usr/bin/env python3
"""The options of `ruzudozi -h`, of the manual page and of the bash completion are one list.

check_cli_docs.py RUZUDOZI MANPAGE COMPLETION
"""
import re
import subprocess
import sys


def help_options(binary):
    text = subprocess.run([binary, "-h"], check=True, capture_output=True, text=True).stdout
    opts = set()
    for line in text.splitlines():
        m = re.match(r"^\s+((?:--?[a-z][a-z-]*(?:, )?)+)", line)
        if m:
            opts.update(re.findall(r"--?[a-z][a-z-]*", m.group(1)))
    return opts


def man_options(path):
    text = open(path, encoding="utf-8").read()
    section = text.split(".SH OPTIONS", 1)[1].split(".SH ", 1)[0]
    opts = set()
    for line in section.splitlines():
        if re.match(r"^\.(B|BI|BR) ", line):
            unescaped = line.replace("\\-", "-")
            opts.update(re.findall(r"(?<![\w-])--?[a-z][a-z-]*", unescaped.split(" ", 1)[1]))
    return opts


def completion_options(path):
    m = re.search(r'opts="([^"]*)"', open(path, encoding="utf-8").read())
    return set(m.group(1).split()) if m else set()


def main():
    binary, man, completion = sys.argv[1:4]
    want = help_options(binary)
    if len(want) < 5:
        print(f"could not read the options of {binary} -h: {sorted(want)}")
        return 1
    status = 0
    for name, got in (("manual page", man_options(man)), ("bash completion", completion_options(completion))):
        if got != want:
            print(f"{name}: missing {sorted(want - got)}, not in -h {sorted(got - want)}")
            status = 1
    if status == 0:
        print("same options:", " ".join(sorted(want)))
    return status


if __name__ == "__main__":
    sys.exit(main())
