#!/usr/bin/env bash
# The rig's kernel cache without a package index (an apt-cache that knows no
# package): a cached kernel is used only while it matches the checksums
# recorded when it was unpacked.
set -euo pipefail
script="$1"
tmp="$(mktemp -d "${TMPDIR:-/tmp}/fetchkernel-test.XXXXXX")"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin"
printf '#!/bin/sh\nexit 0\n' > "$tmp/bin/apt-cache"
chmod +x "$tmp/bin/apt-cache"
export PATH="$tmp/bin:$PATH" VMRIG_CACHE="$tmp/cache"
unset VMRIG_KERNEL_PACKAGE

fail() { echo "FAILED: $*" >&2; exit 1; }
run() { rc=0; out="$("$script" 2>"$tmp/err")" || rc=$?; }

run
[ "$rc" -eq 77 ] || fail "an empty cache without an index gives $rc, not 77"

k="$tmp/cache/kernel-6.1.0-99-amd64"
mkdir -p "$k/lib/modules/6.1.0-99-amd64/kernel"
echo kernel > "$k/vmlinux"
echo module > "$k/lib/modules/6.1.0-99-amd64/kernel/sd_mod.ko"
(cd "$k" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum > "$tmp/sums" && mv "$tmp/sums" SHA256SUMS)
echo "linux-image-6.1.0-99-amd64 0123" > "$k/.done"
run
[ "$rc" -eq 0 ] && [ "$(tail -n1 <<<"$out")" = "$k" ] || fail "an intact cached kernel is not used ($rc): $(cat "$tmp/err")"

for what in vmlinux module record; do
  cp -a "$k" "$tmp/saved"
  case "$what" in
    vmlinux) echo changed > "$k/vmlinux" ;;
    module) echo changed >> "$k/lib/modules/6.1.0-99-amd64/kernel/sd_mod.ko" ;;
    record) rm "$k/SHA256SUMS" ;;
  esac
  run
  [ "$rc" -eq 1 ] || fail "a cached kernel with a changed $what is used (exit $rc, printed '$out')"
  grep -q "does not match its recorded checksums" "$tmp/err" || fail "no reason given for the $what: $(cat "$tmp/err")"
  rm -rf "$k"
  mv "$tmp/saved" "$k"
done
echo "fetch-kernel cache checks passed"
