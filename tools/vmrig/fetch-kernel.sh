#!/usr/bin/env bash
# Fetches the Debian kernel package the rig boots, checks it against the
# SHA256 of the archive's Packages index (as apt knows it), and unpacks an
# uncompressed kernel and the modules the guest needs into the cache:
#   $VMRIG_CACHE/kernel-<abi>/vmlinux, .../lib/modules/<abi>/...
# Prints that folder on its last line. Reuses what an earlier run left, but
# only while every file of it matches the SHA256SUMS recorded when it was
# unpacked from a checked package (and, with a package index, only when that
# package is the index's): a cached kernel that changed is never booted.
# Exit 0 done, 77 the package cannot be downloaded, 1 anything else.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cache="${VMRIG_CACHE:-$HOME/.cache/mptool-vmrig}"
mkdir -p "$cache/debs"

# Whether an unpacked kernel folder is complete and matches its record.
intact() {
  local dir="$1"
  [ -f "$dir/.done" ] && [ -f "$dir/SHA256SUMS" ] && [ -f "$dir/vmlinux" ] || return 1
  grep -q '  ./vmlinux$' "$dir/SHA256SUMS" || return 1
  (cd "$dir" && sha256sum -c --quiet --strict SHA256SUMS >/dev/null 2>&1)
}

pkg="${VMRIG_KERNEL_PACKAGE:-}"
if [ -z "$pkg" ]; then
  pkg="$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/{print $2; exit}')"
fi
if [ -z "$pkg" ]; then
  # No package index here: use the newest kernel an earlier run unpacked
  # from a checked package, if it still matches its record.
  last="$({ ls -d "$cache"/kernel-*/ 2>/dev/null || true; } | sort -V | tail -n1)"
  last="${last%/}"
  if [ -n "$last" ] && intact "$last"; then
    echo "vmrig: no package index; using the cached $last ($(cut -d' ' -f1 "$last/.done"))" >&2
    echo "$last"
    exit 0
  fi
  if [ -n "$last" ]; then
    echo "vmrig: the cached $last does not match its recorded checksums, and without a package index it cannot be fetched again" >&2
    exit 1
  fi
  echo "vmrig: DOWNLOAD IMPOSSIBLE: apt knows no linux-image-amd64 (run apt-get update) and the cache is empty" >&2
  exit 77
fi
abi="${pkg#linux-image-}"
out="$cache/kernel-$abi"

info="$(apt-cache show --no-all-versions "$pkg")"
sha="$(awk '/^SHA256:/{print $2; exit}' <<<"$info")"
file="$(awk '/^Filename:/{print $2; exit}' <<<"$info")"
deb="$cache/debs/$(basename "$file")"
if [ -z "$sha" ] || [ -z "$file" ]; then
  echo "vmrig: the package index gives no checksum for $pkg" >&2
  exit 1
fi
if intact "$out" && [ "$(cat "$out/.done")" = "$pkg $sha" ]; then
  echo "$out"
  exit 0
fi
if [ -e "$out" ]; then
  echo "vmrig: the cached $out does not match its record or the index; unpacking it again" >&2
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
mkdir -p "$work/out/lib"
mv "$work/vmlinux" "$work/out/vmlinux"
mv "$work/pkg/lib/modules" "$work/out/lib/modules"
(cd "$work/out" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum > "$work/SHA256SUMS")
mv "$work/SHA256SUMS" "$work/out/SHA256SUMS"
echo "$pkg $sha" > "$work/out/.done"
rm -rf "$out"
mv "$work/out" "$out"
echo "$out"
