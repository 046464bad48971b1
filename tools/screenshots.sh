#!/usr/bin/env bash
# Screenshots of the window as an operator sees it, on a simulated line of
# three enclosures (one of them with a flash fault, so that a run ends with
# PASS and FAIL rows): idle after the first search, during an update, after
# the run with the statistics panel on, the message box of a missing file, the
# two pages of the lock dialog, the device report and bar-code mode with its
# serial field. Runs the window under Xvfb and writes PNG files into
# docs/screenshots/ (or the folder given).
#
#   tools/screenshots.sh [output folder]
#
# BUILD names the build folder (build/release unless set); SCALE a scale
# factor for the window (QT_SCALE_FACTOR, 1 unless set; 1.5 for 150 %).
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh

build=${BUILD:-build/release}
if [ ! -e "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMPTOOL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j2 --target mptool-screenshots mptool-mkimage

out=$(realpath -m "${1:-docs/screenshots}")
mkdir -p "$out"
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
"$build/tools/imagewriter/mptool-mkimage" sample "$workdir" >/dev/null
mkdir -p "$workdir/configure" "$workdir/sim-line"
cp tests/fixtures/configure/*.cfg "$workdir/configure/"
cat > "$workdir/sim-line/line.txt" <<'LINE'
profile realistic
controller root0 ports 2
hub station at root0:1 ports 4
enclosure current at station:1 model=12 firmware=current
enclosure faulty at station:2 model=12 firmware=old fault=powercut:3:never
enclosure golden at station:3 model=12 firmware=golden
LINE

scale=${SCALE:-1}
screen=800x600x24
[ "$scale" = 1 ] || screen=1280x960x24
(cd "$workdir" && ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0} QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=$scale \
  xvfb-run -a -s "-screen 0 $screen" "$OLDPWD/$build/tools/screenshots/mptool-screenshots" "$out")
