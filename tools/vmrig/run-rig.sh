#!/usr/bin/env bash
# The VM rig: the real Linux USB storage stack of a Debian kernel, under QEMU
# (TCG), against emulated enclosures served by mptool-emu-usbredir.
#
#   run-rig.sh prepare          fetch the kernel, make images and the initramfs
#   run-rig.sh run NAME...      boot once per scenario (scenarios/NAME.conf)
#   run-rig.sh all              prepare, then every scenario in scenarios/
#
# A scenario runs on Bulk-Only: every enclosure is kept Bulk-Only (uas=off),
# or, when the scenario names its enclosures' IDs in uas_quirk, the
# enclosures offer UAS and the guest's usb-storage ignores it for those IDs
# (the quirk a station sets to keep USB storage off UAS). NAME-uas runs the same
# scenario with the super-speed enclosures offering UAS, so that the guest's
# uas driver binds them. The guest reports which drivers took the disks, and
# a scenario fails when the transport is not the one asked for.
#
# Settings (environment): VMRIG_BUILD (the build folder with the programs,
# default build/asan), VMRIG_WORK (default $VMRIG_BUILD/vmrig), VMRIG_CACHE
# (downloads, default ~/.cache/mptool-vmrig).
#
# Every QEMU and front end started here is stopped by its PID on the way out.
# A failed scenario prints the guest's console and the front end's log.
# Exit: 0 all passed, 1 a failure, 77 the kernel cannot be downloaded.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${VMRIG_BUILD:-$repo/build/asan}"
work="${VMRIG_WORK:-$build/vmrig}"
frontend="$build/emulator/usbredir/mptool-emu-usbredir"
guest="$build/tests/vmrig/vmrig_guest_tests"
mkimage="$build/tools/imagewriter/mptool-mkimage"
cli="$build/cli/mptool-cli"
qemu="${VMRIG_QEMU:-qemu-system-x86_64}"

pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    if kill -0 "$p" 2>/dev/null; then
      kill "$p" 2>/dev/null || true
      wait "$p" 2>/dev/null || true
    fi
  done
  pids=()
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT TERM

die() { echo "vmrig: FAILED: $*" >&2; exit 1; }

need_tools() {
  local t
  for t in "$qemu" busybox cpio modprobe depmod dpkg-deb python3 apt-get; do
    command -v "$t" >/dev/null || [ -x "/bin/$t" ] || die "$t is missing: run tools/install-deps.sh"
  done
  [ -f /usr/share/qemu/qboot.rom ] || die "/usr/share/qemu/qboot.rom is missing (qemu-system-x86)"
  local f
  for f in "$frontend" "$guest" "$mkimage" "$cli"; do
    [ -x "$f" ] || die "$f is not built"
  done
}

kernel_dir() {
  local rc=0 out
  out="$("$here/fetch-kernel.sh")" || rc=$?
  if [ "$rc" -eq 77 ]; then
    echo "vmrig: the kernel package cannot be downloaded; the rig did not run" >&2
    touch "$work/download-impossible"
    exit 77
  fi
  [ "$rc" -eq 0 ] || die "fetching the kernel failed"
  echo "$out" | tail -n1
}

prepare() {
  need_tools
  mkdir -p "$work"
  rm -f "$work/base.cpio" "$work/kernel-dir" "$work/download-impossible"
  local kdir
  kdir="$(kernel_dir)"
  echo "$kdir" > "$work/kernel-dir"
  rm -rf "$work/images"
  "$mkimage" sample "$work/images" --chip 3 >/dev/null
  cp "$work/images/NXB_normal_v2.5.0.bin" "$work/images/normal.bin"
  cp "$work/images/gdfw/NXB_golden_v1.0.0.bin" "$work/images/golden.bin"
  "$here/mkinitramfs.sh" "$work/base.cpio" "$kdir" "$guest" "$cli"
  echo "vmrig: prepared ($(du -h "$work/base.cpio" | cut -f1) initramfs, kernel $(basename "$kdir"))"
}

# Runs one scenario; returns 0 when the guest's tests passed.
run_scenario() {
  local name="$1" transport=bot base="$1"
  case "$name" in *-uas) transport=uas; base="${name%-uas}" ;; esac
  local conf="$here/scenarios/$base.conf"
  [ -f "$conf" ] || die "no scenario $name"
  if [ -f "$work/download-impossible" ]; then
    echo "vmrig: $name NOT RUN: the kernel package could not be downloaded" >&2
    return 77
  fi
  [ -f "$work/base.cpio" ] || die "run 'run-rig.sh prepare' first (or it failed)"
  local kdir run
  kdir="$(cat "$work/kernel-dir")"
  run="$work/runs/$name"
  rm -rf "$run"
  mkdir -p "$run/initrd/opt/vmrig"

  # What a scenario file sets. It may use IMAGES (the sample images on the
  # host), GUEST_IMAGES (the same inside the guest) and BRIDGE (a bridge of
  # model 12 running the normal image, with the golden image behind it).
  local IMAGES="$work/images" GUEST_IMAGES=/opt/vmrig/images
  local REPO="$repo" BUILD="$build"
  local BRIDGE="model=12,golden=$IMAGES/golden.bin,normal=$IMAGES/normal.bin,vendor=VMRIGEMU,product=Bridge Under Test"
  mkdir -p "$run/initrd$GUEST_IMAGES"
  cp "$IMAGES/normal.bin" "$IMAGES/golden.bin" "$run/initrd$GUEST_IMAGES/"
  local devices=() replacements=() guest_env=() tests="" delay_use=0 timeout=120 memory=1024 system_disk=0 uas_quirk=
  unset -f guest_files
  # shellcheck disable=SC1090
  . "$conf"
  # A scenario may put files of its own into the guest.
  if declare -F guest_files >/dev/null; then
    guest_files "$run/initrd" || die "$name: its guest files cannot be made"
  fi
  [ -n "$tests" ] || die "$conf sets no tests"

  # The front end listens before QEMU connects.
  local args=() qargs=() i=0 d keep="" quirks=""
  if [ "$transport" = bot ] && [ -n "$uas_quirk" ]; then
    for d in $uas_quirk; do quirks+="${quirks:+,}$d:u"; done
  elif [ "$transport" = bot ]; then
    keep=",uas=off"
  fi
  for d in "${devices[@]}"; do
    i=$((i + 1))
    args+=(--device "socket=$run/d$i.sock,$d$keep")
    qargs+=(-chardev "socket,id=r$i,path=$run/d$i.sock" -device "usb-redir,chardev=r$i,bus=xhci.0,port=$i")
  done
  # "N:ITEMS": the unit that takes port N's place on the rig's replace request.
  for d in "${replacements[@]}"; do
    args+=(--device "socket=$run/d${d%%:*}.sock,${d#*:}$keep")
  done
  "$frontend" --log "$run/frontend.log" "${args[@]}" &
  local fe=$!
  pids+=("$fe")
  local waited=0
  while [ "$(ls "$run"/d*.sock 2>/dev/null | wc -l)" -lt "$i" ]; do
    kill -0 "$fe" 2>/dev/null || { cat "$run/frontend.log" >&2; die "$name: the front end stopped"; }
    sleep 0.1
    waited=$((waited + 1))
    [ "$waited" -lt 100 ] || { cat "$run/frontend.log" >&2; die "$name: the front end does not listen"; }
  done

  { printf 'VMRIG_TESTS=%q\n' "$tests"; for d in "${guest_env[@]}"; do printf '%s=%q\n' "${d%%=*}" "${d#*=}"; done; } \
    > "$run/initrd/opt/vmrig/scenario.env"
  # A disk of the guest's own on the SATA controller (a station's system
  # disk), when the scenario asks for one.
  # no_timer_check: on a loaded host the emulated CPU can be too slow for
  # the kernel's early check of the timer interrupt, which then panics.
  local append="console=ttyS0 panic=-1 loglevel=4 no_timer_check vmrig.delay_use=$delay_use"
  [ -z "$quirks" ] || append+=" vmrig.quirks=$quirks"
  if [ "$system_disk" -gt 0 ]; then
    truncate -s "${system_disk}M" "$run/system.img"
    qargs+=(-drive "file=$run/system.img,format=raw,if=none,id=sysdisk" -device "ide-hd,drive=sysdisk,bus=ide.0")
    append+=" vmrig.sata=1"
  fi

  (cd "$run/initrd" && find . -print0 | LC_ALL=C sort -z | cpio --null -o -H newc --quiet) > "$run/scenario.cpio"
  cat "$work/base.cpio" "$run/scenario.cpio" > "$run/initramfs.cpio"

  local start=$SECONDS rc=0
  timeout --kill-after=5 "$timeout" "$qemu" -accel tcg -M q35 -m "$memory" -smp 1 -nographic -no-reboot -net none \
    -bios /usr/share/qemu/qboot.rom -kernel "$kdir/vmlinux" -initrd "$run/initramfs.cpio" \
    -append "$append" \
    -device qemu-xhci,id=xhci "${qargs[@]}" </dev/null > "$run/console.log" 2>&1 &
  local qp=$!
  pids+=("$qp")
  wait "$qp" || rc=$?
  kill "$fe" 2>/dev/null || true
  wait "$fe" 2>/dev/null || true
  rm -f "$run/initramfs.cpio" "$run/system.img"

  local secs=$((SECONDS - start))
  # A pass needs the guest's word and at least one test run: a filter that
  # selects nothing is a failure, not a pass.
  local ran
  ran="$(tr -d '\r' < "$run/console.log" | sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\?\.$/\1/p' | tail -n1)"
  # The drivers that took the disks: uas on a UAS run, never on a Bulk-Only one.
  local drivers transport_ok=1
  drivers="$(tr -d '\r' < "$run/console.log" | sed -n 's/^VMRIG DRIVER \([a-z-]*\)$/\1/p' | sort | uniq -c | xargs)"
  if [ "$transport" = uas ]; then
    grep -q '^VMRIG DRIVER uas' "$run/console.log" || transport_ok=0
  else
    grep -q '^VMRIG DRIVER uas' "$run/console.log" && transport_ok=0
  fi
  if [ "$rc" -eq 0 ] && grep -q '^VMRIG RESULT rc=0 ' "$run/console.log" && [ "${ran:-0}" -gt 0 ] &&
     [ "$transport_ok" -eq 1 ]; then
    echo "vmrig: $name passed, $ran test(s) (${secs} s; drivers: ${drivers:-none})"
    return 0
  fi
  local why="the guest's tests failed"
  [ "$transport_ok" -eq 1 ] || why="the disks were not on the $transport transport (drivers: ${drivers:-none})"
  [ "${ran:-0}" -gt 0 ] || why="no test ran in the guest"
  [ "$rc" -eq 124 ] && why="QEMU did not finish within $timeout s"
  grep -q '^VMRIG RESULT' "$run/console.log" || [ "$rc" -eq 124 ] || why="the guest did not finish (QEMU exit $rc)"
  {
    echo "vmrig: $name FAILED: $why (${secs} s)"
    echo "----- guest console ($run/console.log) -----"
    cat "$run/console.log"
    echo "----- front end log ($run/frontend.log) -----"
    cat "$run/frontend.log" 2>/dev/null
    echo "-----"
  } >&2
  return 1
}

cmd="${1:-all}"
shift || true
case "$cmd" in
  prepare) prepare ;;
  run)
    need_tools
    failed=0
    for s in "$@"; do
      r=0
      run_scenario "$s" || r=$?
      [ "$r" -eq 0 ] || [ "$failed" -eq 1 ] || failed=$r
    done
    exit "$failed"
    ;;
  all)
    prepare
    failed=0
    while read -r s; do
      case "$s" in ''|'#'*) continue ;; esac
      run_scenario "$s" || failed=1
    done < "$here/scenarios/list"
    exit "$failed"
    ;;
  *) echo "usage: run-rig.sh prepare | run NAME... | all" >&2; exit 2 ;;
esac
