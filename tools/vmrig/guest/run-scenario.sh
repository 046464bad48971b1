#!/bin/sh
# Runs the scenario the host put into /opt/vmrig/scenario.env: the guest test
# program with its filter and the scenario's settings in the environment.
set -a
. /opt/vmrig/scenario.env
set +a
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QT_QPA_PLATFORM=offscreen
export HOME=/tmp
cd /tmp
/opt/vmrig/vmrig_guest_tests --gtest_filter="$VMRIG_TESTS" --gtest_color=no
rc=$?
# Which drivers took USB disks during the run (the kernel names each host it
# adds), and what their error handling did.
dmesg | sed -n -e 's/.*scsi host[0-9]*: uas$/VMRIG DRIVER uas/p' \
  -e 's/.*scsi host[0-9]*: usb-storage .*/VMRIG DRIVER usb-storage/p' \
  -e 's/^\(.*\(uas_eh\|abort\|reset\|Reset\).*\)$/VMRIG KERNEL \1/p'
exit $rc
