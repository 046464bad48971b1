#!/usr/bin/env bash
# Fetches the Debian kernel package the rig boots, checks it against the
# SHA256 of the archive's Packages index (as apt knows it), and unpacks an
# uncompressed kernel and the modules the guest needs into the cache:
#   $VMRIG_CACHE/kernel-<abi>/vmlinux, .../lib/modules/<abi>/...
# Prints that folder on its last line. Reuses what an earlier run left.
# Exit 0 done, 77 the package cannot be downloaded, 1 anything else.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${VMRIG_CACHE:-$HOME/.cache/mptool-vmrig}"
mkdir -p "$cache/debs"

pkg="${VMRIG_KERNEL_PACKAGE:-}"
if [ -z "$pkg" ]; then
  pkg="$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')"
fi
if [ -z "$pkg" ]; then
  # No package index here: use the newest kernel an earlier run left in the cache.
  last="$(ls -d "$cache"/kernel-*/ 2>/dev/null | sort -V | tail -n1)"
  if [ -n "$last" ] && [ -f "$last/vmlinux" ]; then
    echo "vmrig: no package index; using the cached ${last%/}" >&2
    echo "${last%/}"
    exit 0
  fi
  echo "vmrig: DOWNLOAD IMPOSSIBLE: apt knows no linux-image-amd64 (run apt-get update) and the cache is empty" >&2
  exit 77
fi
abi="${pkg#linux-image-}"
out="$cache/kernel-$abi"
if [ -f "$out/.done" ]; then
  echo "$out"
  exit 0
fi

info="$(apt-cache show --no-all-versions "$pkg")"
sha="$(awk '/^SHA256:/{print $2; exit}' <<<"$info")"
file="$(awk '/^Filename:/{print $2; exit}' <<<"$info")"
deb="$cache/debs/$(basename "$file")"
if [ -z "$sha" ] || [ -z "$file" ]; then
  echo "vmrig: the package index gives no checksum for $pkg" >&2
  exit 1
fi
if [ -f "$deb" ] && ! echo "$sha  $deb" | sha256sum -c --quiet - 2>/dev/null; then
  echo "vmrig: cached $deb does not match the index; fetching it again" >&2
  rm -f "$deb"
fi
if [ ! -f "$deb" ]; then
  echo "vmrig: downloading $pkg" >&2
  tmp="$(mktemp -d "$cache/dl.XXXXXX")"
  if ! (cd "$tmp" && apt-get download "$pkg" >&2); then
    rm -rf "$tmp"
    echo "vmrig: DOWNLOAD IMPOSSIBLE: apt-get download $pkg failed" >&2
    exit 77
  fi
  mv "$tmp"/*.deb "$deb"
  rm -rf "$tmp"
fi
if ! echo "$sha  $deb" | sha256sum -c --quiet -; then
  echo "vmrig: $deb does not match the SHA256 of the package index ($sha)" >&2
  rm -f "$deb"
  exit 1
fi

work="$(mktemp -d "$cache/unpack.XXXXXX")"
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/pkg"
python3 "$here/extract-vmlinux.py" "$work/pkg/boot/vmlinuz-$abi" "$work/vmlinux"
depmod -b "$work/pkg" "$abi"
rm -rf "$out"
mkdir -p "$out"
mv "$work/vmlinux" "$out/vmlinux"
mkdir -p "$out/lib"
mv "$work/pkg/lib/modules" "$out/lib/modules"
echo "$pkg $sha" > "$out/.done"
echo "$out"
