#!/usr/bin/env bash
# Builds the Windows programs (mptool.exe, mptool-cli.exe, mptool-sim.exe)
# against the Qt 5 for Windows of tools/windows/build-qt.sh, lays out a
# folder that runs on a Windows station as it is, and tries it under wine:
# the CLI's device list and an update on the simulated line, then the window
# under Xvfb with a screenshot. Not part of the test command (it needs the
# hour-long Qt build once; then about ten minutes cold, two warm).
#
#   tools/windows/build-programs.sh           # build, lay out, run
#   TESTS=1 tools/windows/build-programs.sh   # and the Qt layers' tests under wine
#
# The folder: build/win-qt/mptool-windows/ (the programs, Qt5*.dll,
# platforms/, sqldrivers/, styles/, the compiler's runtime DLLs).
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD

./tools/install-deps.sh
cache=${MPTOOL_WIN_CACHE:-/work/.cache/mptool-win}
qt=$cache/qt5
if [ ! -f "$qt/lib/cmake/Qt5Widgets/Qt5WidgetsConfig.cmake" ]; then
  ./tools/windows/build-qt.sh
fi

build=${MPTOOL_WIN_QT_BUILD:-build/win-qt}
tests=${TESTS:-0}
testopt=OFF
[ "$tests" = 1 ] && testopt=ON
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/tools/windows/mingw-w64.cmake" \
  -DCMAKE_PREFIX_PATH="$qt" -DCMAKE_BUILD_TYPE=Release -DMPTOOL_WERROR=ON -DMPTOOL_BUILD_TESTS=$testopt \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build "$build" -j2 --target mptool mptool-cli mptool-sim mptool-mkimage
[ "$tests" = 1 ] && cmake --build "$build" -j2

# The runnable folder.
dist=$build/mptool-windows
rm -rf "$dist"
mkdir -p "$dist/platforms" "$dist/sqldrivers" "$dist/styles"
cp "$build/app/mptool.exe" "$build/app/mptool-sim.exe" "$build/cli/mptool-cli.exe" \
  "$build/tools/imagewriter/mptool-mkimage.exe" "$dist/"
cp "$qt"/bin/Qt5Core.dll "$qt"/bin/Qt5Gui.dll "$qt"/bin/Qt5Widgets.dll "$qt"/bin/Qt5Sql.dll "$dist/"
# qwindows for the window; qoffscreen and qminimal for the tests.
cp "$qt"/plugins/platforms/*.dll "$dist/platforms/"
cp "$qt/plugins/sqldrivers/qsqlite.dll" "$dist/sqldrivers/"
cp "$qt"/plugins/styles/*.dll "$dist/styles/" 2>/dev/null || true
# Qt's DLLs and the programs share the compiler's runtime.
gcc_dir=$(dirname "$(x86_64-w64-mingw32-g++-posix -print-libgcc-file-name)")
for dll in libgcc_s_seh-1.dll libstdc++-6.dll; do cp "$gcc_dir/$dll" "$dist/"; done
cp /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll "$dist/"
# What each program and plugin imports, and that every DLL named is either
# in the folder or one of the system's.
missing=0
for f in "$dist"/*.exe "$dist"/*.dll "$dist"/*/*.dll; do
  for dll in $(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\tDLL Name: //p'); do
    case "${dll,,}" in
      kernel32.dll | user32.dll | gdi32.dll | advapi32.dll | shell32.dll | ole32.dll | oleaut32.dll | \
        ws2_32.dll | winmm.dll | version.dll | msvcrt.dll | bcrypt.dll | setupapi.dll | cfgmgr32.dll | \
        comdlg32.dll | imm32.dll | netapi32.dll | userenv.dll | uxtheme.dll | dwmapi.dll | mpr.dll | \
        wtsapi32.dll | shlwapi.dll | crypt32.dll | iphlpapi.dll | dnsapi.dll | winspool.drv | \
        d3d11.dll | dxgi.dll | d2d1.dll | dwrite.dll | \
        api-ms-win-*) ;;
      *) [ -e "$dist/$dll" ] || { echo "$f needs $dll, which is not in the folder" >&2; missing=1; } ;;
    esac
  done
done
[ "$missing" = 0 ] || exit 1
echo "Windows programs: $dist"

# Under wine: a prefix of the build's own.
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEPREFIX="$src/$build/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LC_ALL=C.UTF-8 LANG=C.UTF-8
wineserver=$(dirname "$wine")/wineserver
[ -x "$wineserver" ] || wineserver=$(command -v wineserver)
unset DISPLAY WAYLAND_DISPLAY
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init </dev/null >/dev/null 2>&1
  "$wineserver" -w
fi
trap '"$wineserver" -k >/dev/null 2>&1 || true' EXIT

# A sample working folder, as tools/sample-workdir.sh makes it on Linux; the
# window reads the settings file named after its program (mptool.ini).
work=$build/workdir
rm -rf "$work"
mkdir -p "$work/configure"
(cd "$work" && "$wine" "$src/$dist/mptool-mkimage.exe" sample . </dev/null >/dev/null)
cp tests/fixtures/configure/*.cfg "$work/configure/"
cp tests/fixtures/workdir/mptool-sim.ini "$work/"
cp tests/fixtures/workdir/mptool-sim.ini "$work/mptool.ini"

cli() { (cd "$work" && "$wine" "$src/$dist/mptool-cli.exe" "$@" </dev/null); }
echo
echo "== mptool-cli.exe --sim list --json"
cli --sim list --json | tee "$build/list.json"
echo
echo "== mptool-cli.exe --sim update --all"
cli --sim update --all | tee "$build/update.txt"
echo
echo "== mptool-cli.exe (no --sim)"
cli list || true

# The window under Xvfb on the simulated line, and a picture of the screen.
shots=docs/screenshots
mkdir -p "$shots"
xvfb-run -a -s "-screen 0 1024x768x24" bash -c '
  set -e
  "$1" wineboot </dev/null >/dev/null 2>&1 || true
  (cd "$2" && "$1" "$3/mptool.exe" --sim </dev/null >/dev/null 2>&1 &)
  sleep "${SHOT_DELAY:-40}" # wine's first window start is slow on a busy machine
  xwd -root -silent >"$4/windows-main.xwd"
' _ "$wine" "$work" "$src/$dist" "$src/$build"
python3 tools/windows/xwd2png.py "$build/windows-main.xwd" "$shots/windows-main.png"
echo "wrote $shots/windows-main.png"

if [ "$tests" = 1 ]; then
  "$wine" wineboot </dev/null >/dev/null 2>&1
  # Qt's DLLs and plugins for the test programs.
  # (wine shows the build machine's / as drive Z:)
  export WINEPATH="Z:${src//\//\\}\\${dist//\//\\}"
  export QT_PLUGIN_PATH=$WINEPATH QT_QPA_PLATFORM=offscreen
  ctest --test-dir "$build" --output-on-failure || true
fi
