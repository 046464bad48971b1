#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the tool needs.
# Idempotent: returns at once when everything is present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  qtbase5-dev qtbase5-dev-tools libqt5sql5-sqlite
  libboost-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libudev-dev libblkid-dev libmount-dev zlib1g-dev libssl-dev
  clang libclang-rt-dev libtsan2
  fdisk util-linux exfatprogs ntfs-3g
  xvfb xauth fonts-dejavu-core
  qemu-system-x86 qemu-utils busybox-static libusbredirparser-dev cpio kmod xz-utils
  udev python3 gnuplot-nox
  postgresql libqt5sql5-psql
  debhelper dpkg-dev fakeroot lintian appstream desktop-file-utils x11-apps x11-utils
  g++-mingw-w64-x86-64-posix wine64 libz-mingw-w64-dev debian-archive-keyring
)

# One dpkg-query for all of them: one a package costs a quarter of a second
# on a busy machine, and the test command calls this script twice.
# (dpkg-query fails when one of them is unknown; the others are still listed.)
installed=" $({ dpkg-query -W -f='${Package}:${Status}\n' "${packages[@]}" 2>/dev/null || true; } |
  sed -n 's/^\([^:]*\):install ok installed$/\1/p' | tr '\n' ' ')"
missing=()
for p in "${packages[@]}"; do
  [[ "$installed" == *" $p "* ]] || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
