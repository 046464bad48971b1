#!/usr/bin/env bash
# Builds Qt 5 (qtbase: Core, Gui, Widgets, Sql with SQLite, the Windows
# platform plugin) for 64-bit Windows with mingw-w64, for the Windows programs
# (tools/windows/build-programs.sh). Not part of the test command: it takes
# about an hour and a quarter on two cores the first time (most of it
# qtbase's make), and nothing once done; each step is skipped when its result
# is there, so a run that was cut short goes on where it stopped.
#
# The sources are Debian bookworm's own packages (qtbase-opensource-src and
# sqlite3), fetched with `apt-get source` through a private apt configuration
# whose deb-src lines are signed by Debian's archive keyring, so the download
# is verified against the signed index; Debian's patches are applied.
# SQLite is compiled into a static library with the cross compiler, and Qt's
# SQL plugin links it (-system-sqlite).
#
#   tools/windows/build-qt.sh            # into ${MPTOOL_WIN_CACHE:-/work/.cache/mptool-win}/qt5
set -euo pipefail

cache=${MPTOOL_WIN_CACHE:-/work/.cache/mptool-win}
jobs=${MPTOOL_JOBS:-2}
triplet=x86_64-w64-mingw32
prefix=$cache/qt5
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
prefix=$cache/qt5

step() { printf '\n== %s\n' "$*"; }
die() {
  printf 'build-qt: %s\n' "$*" >&2
  exit 1
}

if grep -qs "done 0" "$cache/qt-build/build.done" && [ -x "$prefix/bin/qmake" ] && [ -f "$prefix/lib/cmake/Qt5Widgets/Qt5WidgetsConfig.cmake" ]; then
  echo "Qt for Windows is built: $prefix"
  exit 0
fi

for tool in $triplet-gcc-posix $triplet-g++-posix apt-get dpkg-source make; do
  command -v "$tool" >/dev/null || die "$tool is missing (tools/install-deps.sh installs it)"
done
[ -f "$keyring" ] || die "Debian's archive keyring $keyring is missing (package debian-archive-keyring)"

# 1. A private apt configuration that knows only Debian's source index.
apt_dir=$cache/apt
apt_opts=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache" -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=$(id -un)")
if [ ! -f "$apt_dir/sources.list" ]; then
  step "apt configuration for Debian's sources"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  cat >"$apt_dir/sources.list" <<LIST
deb-src [signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
LIST
fi
if ! ls "$apt_dir"/lists/*_Sources* >/dev/null 2>&1; then
  step "Debian's signed source index"
  apt-get "${apt_opts[@]}" update || die "cannot fetch Debian's source index (network, or a signature that does not verify)"
fi

# 2. The sources, verified against the index, with Debian's patches applied.
src=$cache/src
mkdir -p "$src"
fetch() { # package, the folder it unpacks to (a glob)
  if ! compgen -G "$src/$2" >/dev/null; then
    step "source package $1"
    (cd "$src" && apt-get "${apt_opts[@]}" source "$1") ||
      die "cannot fetch the source package $1 from Debian (network, or a download that does not verify)"
  fi
  compgen -G "$src/$2" >/dev/null || die "the source package $1 did not unpack into $src/$2"
}
fetch qtbase-opensource-src 'qtbase-opensource-src-5.15.*'
fetch sqlite3 'sqlite3-3.*'
qtsrc=$(compgen -G "$src/qtbase-opensource-src-5.15.*" | head -n1)
sqlitesrc=$(compgen -G "$src/sqlite3-3.*" | head -n1)

# Debian's source package leaves out the pen-tablet header of the Windows
# platform plugin (src/3rdparty/wintab), so the plugin is built without pen
# tablet input (the tool needs none); Qt's other modules keep the feature.
plugin=$qtsrc/src/plugins/platforms/windows
if grep -q '^qtConfig(tabletevent)' "$plugin/windows.pri"; then
  step "the Windows platform plugin without pen tablets"
  sed -i 's/^qtConfig(tabletevent) {/false {/' "$plugin/windows.pri"
  sed -i 's|^#if QT_CONFIG(tabletevent)|#if 0 // QT_CONFIG(tabletevent): its header is not in the source package|' \
    "$plugin/qwindowscontext.cpp" "$plugin/qwindowspointerhandler.cpp"
fi

# 3. The compilers through ccache, under the names Qt's mkspec expects.
wrap=$cache/wrap
if [ ! -x "$wrap/$triplet-g++" ]; then
  step "compiler wrappers"
  mkdir -p "$wrap"
  for c in gcc g++; do
    printf '#!/bin/sh\nexec ccache /usr/bin/%s-%s-posix "$@"\n' "$triplet" "$c" >"$wrap/$triplet-$c"
    chmod +x "$wrap/$triplet-$c"
  done
  for t in ar ranlib windres strip objcopy nm ld dlltool; do
    ln -sf "/usr/bin/$triplet-$t" "$wrap/$triplet-$t"
  done
fi

# 4. SQLite: the amalgamation made natively, compiled for Windows.
if [ ! -f "$cache/sqlite-win/lib/libsqlite3.a" ]; then
  step "SQLite for Windows"
  if [ ! -f "$cache/sqlite-host/sqlite3.c" ]; then
    mkdir -p "$cache/sqlite-host"
    (cd "$cache/sqlite-host" && "$sqlitesrc/configure" >/dev/null && make -j"$jobs" sqlite3.c >/dev/null)
  fi
  mkdir -p "$cache/sqlite-win/include" "$cache/sqlite-win/lib"
  cp "$cache/sqlite-host/sqlite3.h" "$cache/sqlite-host/sqlite3ext.h" "$cache/sqlite-win/include/"
  "$wrap/$triplet-gcc" -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_COLUMN_METADATA=1 \
    -c "$cache/sqlite-host/sqlite3.c" -o "$cache/sqlite-win/sqlite3.o"
  rm -f "$cache/sqlite-win/lib/libsqlite3.a"
  "$triplet-ar" rcs "$cache/sqlite-win/lib/libsqlite3.a" "$cache/sqlite-win/sqlite3.o"
fi

# 5. qtbase, configured once, then make and make install.
build=$cache/qt-build
mkdir -p "$build"
if [ ! -f "$build/Makefile" ]; then
  step "configure qtbase (a few minutes)"
  (cd "$build" && "$qtsrc/configure" -prefix "$prefix" -xplatform win32-g++ \
    -device-option CROSS_COMPILE="$wrap/$triplet-" -opensource -confirm-license -release -shared \
    -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -qt-zlib -qt-libpng -qt-libjpeg -qt-pcre \
    -qt-harfbuzz -qt-freetype -sql-sqlite -system-sqlite -no-sql-psql -no-sql-mysql -no-sql-odbc \
    -no-openssl -I "$cache/sqlite-win/include" -L "$cache/sqlite-win/lib") >"$build/configure.log" 2>&1 ||
    die "configure failed; see $build/configure.log"
fi
step "make qtbase (about an hour on two cores the first time; log: $build/make.log)"
start=$(date +%s)
(cd "$build" && make -j"$jobs" >make.log 2>&1 && make install >install.log 2>&1) || {
  echo "done 1" >"$build/build.done"
  die "the build failed; see $build/make.log and $build/install.log"
}
echo "done 0" >"$build/build.done"
echo "make and install: $(($(date +%s) - start)) s" >"$build/time.log"
echo "Qt for Windows is built: $prefix"
