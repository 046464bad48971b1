// The small sysfs tree under tests/fixtures/linux: an internal SATA system
// disk (sda), a bridge on controller 1 port 1 with a disk (sdb, partition
// mounted read-only below /media) and a CD-ROM (sr0), an empty port, and
// on controller 2 an external hub with another maker's stick whose disk
// (sdc) is held by a device-mapper device.
#pragma once

#include "platform/linux/sysfs.h"
#include "tests/support/testpaths.h"

#include <string>

inline lnx::SystemRoots fixture_roots()
{
    lnx::SystemRoots r;
    const std::string base = lnx::canonical(std::string(testpaths::fixtures()) + "/linux");
    r.sysfs = base + "/sys";
    r.dev = base + "/dev-absent";
    r.mountinfo = base + "/mountinfo";
    r.swaps = base + "/swaps";
    return r;
}

inline std::string fixture_device(const std::string &rel)
{
    return fixture_roots().sysfs + "/devices/pci0000:00/" + rel;
}
