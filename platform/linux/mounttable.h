// The mount table, read with libmount from a mountinfo file.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace lnx
{

struct MountEntry {
    dev_t devno = 0;
    std::string source;    // "/dev/sdb1"
    std::string target;    // the mount point, unescaped
    std::string fsType;    // "exfat"
    std::string options;   // the mount's own options ("rw,nosuid,nodev,noexec,relatime")
    bool readOnly = false; // mounted "ro"
};

// False when the file cannot be read or a line of it cannot be parsed.
bool read_mount_table(const std::string &mountinfoPath, std::vector<MountEntry> *entries);

// The block device names ("sda3", "mapper/swap") of the swap partitions
// listed in a /proc/swaps text; swap files are skipped.
std::vector<std::string> swap_devices(const std::string &swapsText);

} // namespace lnx
