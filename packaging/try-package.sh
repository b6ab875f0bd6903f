#!/usr/bin/env bash
# Builds the Debian package, installs it with apt-get (as root) and tries what it installed: the
# command-line tool, the desktop entry, and the window opened on an archive under Xvfb.
# ../shared/tools/fresh-machine.sh "packaging/try-package.sh" runs it on a new Debian 12; JOBS=N
# limits the build to N jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup >/dev/null
build=${BUILD_DIR:-build/package}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTS=OFF >/dev/null
ninja -C "$build" ${JOBS:+-j "$JOBS"} package >/dev/null
deb=$(ls "$build"/ruzudozi_*.deb)
dpkg-deb -f "$deb" Depends
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "./$deb" >/dev/null
ruzudozi --version
desktop-file-validate /usr/share/applications/ruzudozi.desktop && echo "desktop entry valid"
man -w ruzudozi >/dev/null 2>&1 || test -f /usr/share/man/man1/ruzudozi.1
test -f /usr/share/icons/hicolor/scalable/apps/ruzudozi.svg

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
echo "alpha" > "$scratch/a.txt"
(cd "$scratch" && zip -q t.zip a.txt)
ruzudozi -q -d "$scratch/cli" "$scratch/t.zip" && cmp "$scratch/a.txt" "$scratch/cli/a.txt"
# "Open with": the window extracts at once and stays open (ended by timeout here).
export XDG_DATA_HOME=$scratch/data XDG_RUNTIME_DIR=$scratch/run
mkdir -m 700 "$XDG_RUNTIME_DIR"
status=0
xvfb-run -a timeout 10 ruzudozi-window "$scratch/t.zip" || status=$?
[ "$status" -eq 124 ] || { echo "the window ended with $status instead of staying open"; exit 1; }
cmp "$scratch/a.txt" "$XDG_DATA_HOME/ruzudozi/Temp/t/a.txt"
echo "window extracted into \$XDG_DATA_HOME/ruzudozi/Temp/t"
echo "package ok"
