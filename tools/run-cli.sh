#!/usr/bin/env bash
# Builds mptool-cli and runs it in the sample working directory of the
# simulated line (build/sim-workdir, filled on first use), with the
# arguments given:
#   ./tools/run-cli.sh --sim list
#   ./tools/run-cli.sh --sim update --json
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMPTOOL_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target mptool-cli mptool-mkimage >/dev/null

workdir=$PWD/build/sim-workdir
./tools/sample-workdir.sh "$build" "$workdir" >/dev/null
cd "$workdir"
exec "$OLDPWD/$build/cli/mptool-cli" "$@"
