#!/usr/bin/env bash
# Fills a sample working directory for the simulated line, once: images from
# our own image writer, the sample configuration files, and a tool settings
# file that selects them (firmware with golden image, LED and parameter page),
# so that an update can start at once.
#   tools/sample-workdir.sh BUILD_DIR WORKDIR   (BUILD_DIR has mptool-mkimage built)
set -euo pipefail
build=$1
workdir=$2
src="$(cd "$(dirname "$0")/.." && pwd)"

mkdir -p "$workdir/configure"
if [ ! -e "$workdir/gdfw" ]; then
  "$build/tools/imagewriter/mptool-mkimage" sample "$workdir"
fi
cp -n "$src"/tests/fixtures/configure/*.cfg "$workdir/configure/"
cp -n "$src/tests/fixtures/workdir/mptool-sim.ini" "$workdir/"
