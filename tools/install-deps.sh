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

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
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
