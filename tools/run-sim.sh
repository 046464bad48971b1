#!/usr/bin/env bash
# Installs what is missing, builds the tool and starts mptool-sim, the tool on
# a simulated line of emulated enclosures. The README's main command.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMPTOOL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target mptool-sim

workdir=$PWD/build/sim-workdir
mkdir -p "$workdir"
cd "$workdir"
exec "$OLDPWD/$build/app/mptool-sim"
