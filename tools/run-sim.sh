#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts mptool-sim, the tool on
# a simulated line of emulated enclosures. The README's main command.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMPTOOL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target mptool-sim mptool-mkimage

workdir=$PWD/build/sim-workdir
# A sample working directory, so that a newcomer has something to pick at once.
./tools/sample-workdir.sh "$build" "$workdir"
cd "$workdir"
exec "$OLDPWD/$build/app/mptool-sim"
