#!/usr/bin/env bash
# Cross-builds the Qt-free layers (common, emulator, the platform seam,
# bridge with its configuration parser and parameter page, opal) and their
# tests for 64-bit Windows with mingw-w64, and runs the tests under wine.
# No display is needed: the tests are console programs.
#
# Cold (a new wine prefix, an empty compiler cache) about 13 minutes on two
# busy cores: 12 for the build, 20 seconds for the prefix, a minute for the
# tests; warm (prefix and cache kept, nothing changed) under a minute, most
# of it wine starting each of the nine test programs.
#
#   tools/windows/run-portable-tests.sh [ctest arguments...]
set -euo pipefail
cd "$(dirname "$0")/../.."
# The compiler cache finds the objects of another clone (tools/run-tests.sh).
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$PWD}"
export CCACHE_NOHASHDIR=1

./tools/install-deps.sh

build=${MPTOOL_WIN_BUILD:-build/win}
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/tools/windows/mingw-w64.cmake" \
  -DMPTOOL_WERROR=ON >/dev/null
cmake --build "$build" -j2

wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
# A wine prefix of the build's own, made once and kept (wineboot takes about
# 20 seconds); no Mono or Gecko, which console programs never need.
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine names the files of the Linux side in the locale's character set
# (UTF-8, so that "Zürich" can be a folder), and its ANSI code page is then
# 1252, a single-byte one as on most Windows stations: a UTF-8 path passed
# through the narrow calls is misread as it would be there.
export LC_ALL=C.UTF-8 LANG=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  "$wineserver" -w
fi
# One wine server for the whole run, stopped at the end however the run ends.
"$wineserver" -p 2>/dev/null || true # one may be running still
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT
# Wine's own background processes (services, device manager) start with the
# first program of a session and keep its standard output: started here on
# /dev/null, not by the first test, whose output pipe ctest would otherwise
# wait on until its time-out.
"$wine" wineboot </dev/null >/dev/null 2>&1

ctest --test-dir "$build" --output-on-failure "$@"
