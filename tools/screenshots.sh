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
# LINE=1 runs the same station on a line instead (a throwaway PostgreSQL
# cluster, tools/pgcluster.sh, on which another station has counted ten
# devices) and writes only its after-run picture, as after-run-line.png:
# the statistics panel with the line's counts.
set -euo pipefail
cd "$(dirname "$0")/.."

./tools/install-deps.sh

build=${BUILD:-build/release}
if [ ! -e "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMPTOOL_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j2 --target mptool-screenshots mptool-mkimage
[ "${LINE:-0}" = 1 ] && cmake --build "$build" -j2 --target mptool-cli

out=$(realpath -m "${1:-docs/screenshots}")
mkdir -p "$out"
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
final=$out
if [ "${LINE:-0}" = 1 ]; then
  chmod 755 "$workdir"
  trap './tools/pgcluster.sh stop "$workdir/pg" >/dev/null 2>&1 || true; rm -rf "$workdir"' EXIT
  ./tools/pgcluster.sh start "$workdir/pg"
  export PGSERVICEFILE="$workdir/pg/pg_service.conf" PGPASSFILE="$workdir/pg/pgpass"
  "$build/cli/mptool-cli" line init --service line_admin >/dev/null
  psql "service=line_admin" -q -v ON_ERROR_STOP=1 -f store/sql/grants.sql
  # Another station's ten devices, one of them failed.
  psql "service=line_admin" -q -v ON_ERROR_STOP=1 <<'SQL'
INSERT INTO results (record_uuid, station_row, run_id, station, backend, ended_at, images, steps_selected,
                     steps_done, outcome, failure)
SELECT 'bench-2-' || n, n, 'run-1', 'bench-2', 'linux', now(), '[]', 'firmware,page', 'firmware,page',
       CASE WHEN n = 7 THEN 'FAIL' ELSE 'PASS' END, CASE WHEN n = 7 THEN 'flash write' ELSE '' END
FROM generate_series(1, 10) AS n;
SQL
  printf '[Line]\nStation=bench-1\nService=line\n' >"$workdir/mptool-screenshots.ini"
  out=$workdir/shots
  mkdir -p "$out"
fi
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
if [ "${LINE:-0}" = 1 ]; then
  cp "$out/after-run.png" "$final/after-run-line.png"
  echo "wrote $final/after-run-line.png"
fi
