#!/usr/bin/env bash
# The Debian packages as a station admin meets them: builds them from the
# checkout's committed and staged content (never its build trees), checks
# them with lintian, installs them with apt-get, runs the installed programs
# as a throwaway user in a fresh working directory (mptool-cli on the demo
# line, mptool-sim under Xvfb), checks the udev rule and the group, then
# purges them and checks that no file of theirs is left. Part of the README's
# test command; needs root (it installs packages and adds a user).
#
#   tools/test-package.sh
#
# The packages are built in ${TMPDIR:-/tmp}/mptool-package, the same folder
# on every run so that ccache finds the objects of the last run (the compiler
# sees the source folder's path). Everything there is removed on exit.
set -euo pipefail
src="$(cd "$(dirname "$0")/.." && pwd)"
here="$src/tools/package"

if [ "$(id -u)" -ne 0 ]; then
  # It installs and purges the packages and adds a throwaway user.
  exec sudo --preserve-env=TMPDIR "$0" "$@"
fi

work=${TMPDIR:-/tmp}/mptool-package
packages=(mptool mptool-sim)
marker=${TMPDIR:-/tmp}/mptool-package.installed # our install, left by a run that was killed
user=mptpkg$$
made_user=0
group_existed=0
getent group mptool >/dev/null && group_existed=1
[ -e "$marker" ] && group_existed=$(cat "$marker")

installed() {
  dpkg-query -W -f='${db:Status-Status}\n' "$1" 2>/dev/null | grep -qv '^not-installed$'
}

purge() {
  local present=()
  for p in "${packages[@]}"; do
    if installed "$p"; then present+=("$p"); fi
  done
  [ ${#present[@]} -eq 0 ] || apt-get purge -y -qq -o DPkg::Lock::Timeout=600 "${present[@]}" >/dev/null
}

# Ends what the throwaway user still runs (by process id), then removes it.
drop_user() {
  local pids
  pids=$(pgrep -u "$user" || true)
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  for _ in $(seq 1 50); do
    pgrep -u "$user" >/dev/null || break
    sleep 0.1
  done
  pids=$(pgrep -u "$user" || true)
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
  userdel -r "$user" 2>/dev/null || userdel "$user"
}

cleanup() {
  set +e
  [ "$made_user" = 1 ] && drop_user >/dev/null 2>&1
  if [ -e "$marker" ]; then
    purge
    # The package leaves the system group behind on purge, as Debian does
    # with every system group; a group this test made goes again.
    [ "$(cat "$marker")" = 0 ] && getent group mptool >/dev/null && groupdel mptool
    rm -f "$marker"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "test-package: $*" >&2
  exit 1
}

# A run killed before its cleanup left its packages behind: take them away.
# Packages installed by anyone else stay untouched, and the test does not run.
if [ -e "$marker" ]; then
  purge
  [ "$group_existed" = 0 ] && getent group mptool >/dev/null && groupdel mptool
  rm -f "$marker"
fi
for p in "${packages[@]}"; do
  if installed "$p"; then
    fail "the package $p is installed on this machine; this test installs and purges it, so remove it first"
  fi
done

# The source: the tracked files as the working tree has them, without build
# trees or untracked files ("git stash create" writes no ref and changes
# nothing in the checkout).
rm -rf "$work"
mkdir -p "$work/mptool"
rev=$(git -C "$src" -c user.name=test-package -c user.email=test-package@localhost stash create)
git -C "$src" archive --format=tar "${rev:-HEAD}" | tar -x -C "$work/mptool"

started=$(date +%s)
echo "test-package: building the packages in $work"
# No dbgsym packages: a station installs the two packages only, and
# compressing the debug symbols is most of the packaging time.
export DEB_BUILD_OPTIONS="${DEB_BUILD_OPTIONS:+$DEB_BUILD_OPTIONS }noddebs"
# debhelper builds with one job unless told otherwise; two, as every build of
# the test command (the machine has two cores).
[[ " $DEB_BUILD_OPTIONS " == *" parallel="* ]] || DEB_BUILD_OPTIONS+=" parallel=2"
if ! (cd "$work/mptool" && dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1); then
  tail -n 60 "$work/build.log" >&2
  fail "dpkg-buildpackage failed (the log's end above)"
fi
echo "test-package: built in $(($(date +%s) - started)) s"
step=$(date +%s)
debs=()
for p in "${packages[@]}"; do
  debs+=("$(ls "$work"/"${p}"_*.deb)")
done

# lintian: no error and no warning (overrides carry their reason beside them).
lintian --fail-on error,warning --tag-display-limit 0 "${debs[@]}" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log" >&2; fail "lintian reports errors or warnings"; }
if grep -E '^[EW]:' "$work/lintian.log" >&2; then
  fail "lintian reports errors or warnings"
fi

echo "test-package: lintian in $(($(date +%s) - step)) s"

# The installed programs must not need the build tree: it goes before they run.
rm -rf "$work/mptool"

echo "$group_existed" >"$marker"
apt-get install -y -qq --no-install-recommends -o DPkg::Lock::Timeout=600 "${debs[@]}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log" >&2; fail "apt-get install of the packages failed"; }
dpkg -L "${packages[@]}" | sort -u >"$work/files.txt"

for program in mptool mptool-cli mptool-sim mptool-mkimage mptool-emu-usbredir; do
  [ -x "/usr/bin/$program" ] || fail "/usr/bin/$program is not installed"
  if grep -aq -e "$work" -e "$src" "/usr/bin/$program"; then
    fail "/usr/bin/$program names a build or source folder"
  fi
done
[ -f /usr/lib/udev/rules.d/70-mptool.rules ] || fail "the udev rule /usr/lib/udev/rules.d/70-mptool.rules is missing"
getent group mptool >/dev/null || fail "the group mptool was not made"
# The packaged rule is the one the program makes for no configuration file.
/usr/bin/mptool-cli udev-rule | cmp -s - /usr/lib/udev/rules.d/70-mptool.rules ||
  fail "the installed udev rule differs from what mptool-cli udev-rule prints"
for f in /usr/share/man/man1/{mptool,mptool-cli,mptool-sim,mptool-mkimage,mptool-emu-usbredir}.1.gz; do
  [ -f "$f" ] || fail "the man page $f is missing"
done

desktop-file-validate /usr/share/applications/org.mptool.{Station,SimulatedLine}.desktop ||
  fail "a desktop entry does not validate"
appstreamcli validate --no-net /usr/share/metainfo/org.mptool.{Station,SimulatedLine}.metainfo.xml \
  >"$work/appstream.log" 2>&1 || { cat "$work/appstream.log" >&2; fail "the AppStream metainfo does not validate"; }

# A throwaway operator with a fresh working directory of the simulated line.
useradd --create-home --home-dir "$work/home" --shell /bin/bash "$user"
made_user=1
# No session bus: Qt would otherwise start one that outlives the program.
as_user() {
  runuser -u "$user" -- env -i HOME="$work/home" PATH=/usr/bin:/bin LANG=C.UTF-8 \
    DBUS_SESSION_BUS_ADDRESS=unix:path=/dev/null "$@"
}
station="$work/home/station"
as_user mkdir "$station"
as_user sh -c "cd '$station' && mptool-mkimage sample . >/dev/null && cp -r /usr/share/mptool-sim/sample/. ."

as_user sh -c "cd '$station' && mptool-cli --sim list --json" >"$work/list-before.json" 2>"$work/list.err" ||
  { cat "$work/list.err" >&2; fail "mptool-cli --sim list --json failed"; }
status=0
as_user sh -c "cd '$station' && mptool-cli --sim update --json" >"$work/update.json" 2>"$work/update.err" || status=$?
if [ "$status" -ne 0 ]; then
  tail -n 20 "$work/update.err" >&2
  tail -n 3 "$work/update.json" >&2
  fail "mptool-cli --sim update exited with status $status"
fi
as_user sh -c "cd '$station' && mptool-cli --sim list --json" >"$work/list-after.json" 2>"$work/list.err" ||
  { cat "$work/list.err" >&2; fail "mptool-cli --sim list --json after the update failed"; }
python3 "$here/check_demo_run.py" "$work/list-before.json" "$work/update.json" "$work/list-after.json" ||
  fail "the demo line's update is not what it should be"

# The window of the simulated line under Xvfb, until it has drawn itself
# (MPTOOL_PACKAGE_SHOT=FILE.png keeps the screenshot).
as_user cp "$here/xwd2png.py" "$work/home/"
cat >"$work/home/window.sh" <<'EOF'
#!/bin/sh
# Starts mptool-sim, waits for its window (up to two minutes), then dumps
# the screen until the window shows more than a few colours.
set -u
cd "$1"
mptool-sim >"$HOME/window.log" 2>&1 &
pid=$!
tries=0
until xwininfo -root -tree | grep -q '("mptool-sim" '; do
  tries=$((tries + 1))
  if [ $tries -gt 240 ] || ! kill -0 $pid 2>/dev/null; then
    echo "no window of mptool-sim" >&2
    kill $pid 2>/dev/null
    exit 1
  fi
  sleep 0.5
done
tries=0
while :; do
  xwd -root -silent >"$HOME/shot.xwd"
  colours=$(python3 "$HOME/xwd2png.py" "$HOME/shot.xwd" "$HOME/shot.png")
  [ "$colours" -gt 16 ] && break
  tries=$((tries + 1))
  if [ $tries -gt 120 ]; then
    echo "the window stays blank ($colours colours)" >&2
    kill $pid 2>/dev/null
    exit 1
  fi
  sleep 0.5
done
echo "$colours colours"
kill $pid
wait $pid 2>/dev/null
exit 0
EOF
chmod 0755 "$work/home/window.sh"
as_user env QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" "$work/home/window.sh" "$station" \
  >"$work/window.out" 2>&1 || { cat "$work/window.out" "$work/home/window.log" >&2; fail "mptool-sim under Xvfb"; }
echo "test-package: mptool-sim's window shows $(cat "$work/window.out")"
if [ -n "${MPTOOL_PACKAGE_SHOT:-}" ]; then
  cp "$work/home/shot.png" "$MPTOOL_PACKAGE_SHOT"
fi
drop_user
made_user=0

# Purge, then nothing of the packages may be left (the system group stays,
# as Debian keeps every system group).
purge
left=()
while read -r f; do
  [ "$f" = "/." ] && continue
  [ -d "$f" ] && continue # shared folders (/usr/bin, /usr/share/man/man1) stay
  if [ -e "$f" ] || [ -L "$f" ]; then left+=("$f"); fi
done <"$work/files.txt"
for d in /usr/share/doc/mptool /usr/share/doc/mptool-sim /usr/share/mptool-sim; do
  [ -e "$d" ] && left+=("$d")
done
[ ${#left[@]} -eq 0 ] || fail "left after purge: ${left[*]}"
for p in "${packages[@]}"; do
  installed "$p" && fail "$p is still known to dpkg after purge"
done
echo "test-package: built, linted, installed, run and purged in $(($(date +%s) - started)) s"
