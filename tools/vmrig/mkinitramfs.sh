#!/usr/bin/env bash
# Builds the guest's initramfs (an uncompressed newc cpio):
#   busybox, the kernel modules of the USB storage stack and the file systems
#   (in load order, listed in /etc/modules.order), systemd-udevd with its
#   rules, the disk tools the formatter runs, the programs given on the
#   command line, and every shared library they need; /init and the guest's
#   scenario runner from this folder.
# usage: mkinitramfs.sh OUT.cpio KERNEL_DIR PROGRAM...
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"; kdir="$2"; shift 2
abi="$(ls "$kdir/lib/modules" | head -n1)"

root="$(mktemp -d "${TMPDIR:-/tmp}/vmrig-initramfs.XXXXXX")"
trap 'rm -rf "$root"' EXIT
mkdir -p "$root"/{bin,sbin,etc,proc,sys,dev,run,tmp,mnt,lib64,usr/lib,usr/bin,usr/sbin,var,opt/vmrig}

cp /bin/busybox "$root/bin/busybox"
ln -s busybox "$root/bin/sh"

# Modules, their dependencies first: the USB storage stack and the file
# systems for every boot (modules.order), the SATA controller only for a
# scenario that gives the guest a disk of its own (modules.sata).
declare -A seen=()
add_modules() {
  local list="$1" m word path rel
  shift
  for m in "$@"; do
    modprobe -d "$kdir" -S "$abi" --show-depends "$m" >/dev/null || { echo "mkinitramfs: no module $m" >&2; exit 1; }
    while read -r word path _; do
      [ "$word" = insmod ] || continue
      case "$path" in *-pclmul.ko) continue ;; esac # needs a CPU feature the emulated CPU lacks
      [ -n "${seen[$path]:-}" ] && continue
      seen[$path]=1
      rel="${path#"$kdir"}"
      mkdir -p "$root$(dirname "$rel")"
      cp "$path" "$root$rel"
      echo "$rel" >> "$root/etc/$list"
    done < <(modprobe -d "$kdir" -S "$abi" --show-depends "$m")
  done
}
: > "$root/etc/modules.order"
: > "$root/etc/modules.sata"
add_modules modules.order xhci_pci usb_storage uas sd_mod sg exfat fuse
add_modules modules.sata ahci

# Programs and the libraries they load.
copy_with_libs() {
  local src="$1" dst="$2"
  mkdir -p "$root$(dirname "$dst")"
  cp -L "$src" "$root$dst"
  ldd "$src" 2>/dev/null | awk '/=> \//{print $3} /^[ \t]*\/(lib|usr)/{print $1}' | while read -r lib; do
    [ -f "$root$lib" ] || { mkdir -p "$root$(dirname "$lib")"; cp -L "$lib" "$root$lib"; }
  done
}
tools=(/sbin/wipefs /sbin/sfdisk /usr/bin/partx /sbin/mkfs.exfat /sbin/mkfs.ntfs /sbin/blkid
       /bin/mount /bin/umount /bin/ntfs-3g /sbin/mount.ntfs-3g /bin/udevadm /lib/systemd/systemd-udevd /sbin/exfatlabel /sbin/ntfslabel)
for t in "${tools[@]}"; do
  real="$(readlink -f "$t")"
  [ -x "$real" ] || { echo "mkinitramfs: $t is missing (tools/install-deps.sh installs it)" >&2; exit 1; }
  copy_with_libs "$real" "$t"
done
# Programs and names that the disk tools reach by another name.
ln -sf /sbin/mkfs.ntfs "$root/sbin/mkntfs"
mkdir -p "$root/usr/sbin" "$root/usr/bin"
for t in "${tools[@]}"; do
  base="$(basename "$t")"
  [ -e "$root/usr/sbin/$base" ] || ln -sf "$t" "$root/usr/sbin/$base"
done
# udev's rules for block and SCSI devices (names in /dev/disk, the watch option).
mkdir -p "$root/lib/udev/rules.d"
for r in 50-udev-default.rules 60-block.rules 60-persistent-storage.rules 80-drivers.rules; do
  [ -f "/lib/udev/rules.d/$r" ] && cp "/lib/udev/rules.d/$r" "$root/lib/udev/rules.d/"
done
for helper in ata_id scsi_id; do
  [ -x "/lib/udev/$helper" ] && copy_with_libs "/lib/udev/$helper" "/lib/udev/$helper"
done

# Qt SQL's SQLite driver, which the update engine's results store loads as a
# plugin (no program links it), at the place Qt looks for it.
sqlite_plugin="$(ls /usr/lib/*/qt5/plugins/sqldrivers/libqsqlite.so 2>/dev/null | head -n 1)"
[ -n "$sqlite_plugin" ] || { echo "mkinitramfs: Qt's SQLite driver is missing (tools/install-deps.sh installs it)" >&2; exit 1; }
copy_with_libs "$sqlite_plugin" "$sqlite_plugin"

for p in "$@"; do
  copy_with_libs "$p" "/opt/vmrig/$(basename "$p")"
  strip --strip-debug "$root/opt/vmrig/$(basename "$p")" # smaller initramfs, faster boot
done

cp "$here/guest/init" "$root/init"
cp "$here/guest/run-scenario.sh" "$root/opt/vmrig/run-scenario.sh"
chmod +x "$root/init" "$root/opt/vmrig/run-scenario.sh"
echo "root:x:0:0:root:/:/bin/sh" > "$root/etc/passwd"
echo "root:x:0:" > "$root/etc/group"
gid=100
for g in disk cdrom tape dialout floppy kmem input video audio lp kvm render sgx; do
  echo "$g:x:$gid:" >> "$root/etc/group"; gid=$((gid + 1))
done

(cd "$root" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) > "$out.tmp"
mv "$out.tmp" "$out"
