// Which disks the format step may touch. One decision, made on facts
// gathered from sysfs, the mount table and /proc/swaps, taken before the
// format and again, under the disk's lock, just before the first write.
#pragma once

#include "platform/linux/bridgeregistry.h"
#include "platform/linux/sysfs.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace lnx
{

struct DiskFacts {
    std::string disk;                          // "sdb"
    bool present = false;                      // a whole SCSI disk of that name exists
    bool belowUsbStorage = false;              // a USB device above it with a usb-storage or uas interface
    bool bridgeAnswered = false;               // that device answered the bridge's vendor commands
    bool backsSystem = false;                  // the disk or a partition backs /, /boot or /boot/efi
    bool usedAsSwap = false;                   // the disk or a partition is an active swap device
    std::vector<std::string> holders;          // dm, md, LVM users of the disk or a partition
    std::vector<std::string> foreignMounts;    // mounted outside the tool's mount roots
    std::vector<std::string> toolMounts;       // mounted below them: released before formatting
    std::vector<std::string> toolMountDevices; // the device node of each of those
};

struct GateDecision {
    bool allowed = false;
    std::string reason; // why not, for the log; empty when allowed
};

GateDecision gate_decision(const DiskFacts &facts);

// Where the tool and the desktop's disk service mount removable volumes.
std::vector<std::string> default_tool_mount_roots();

// Gathers the facts for a whole disk. `systemDevnos` are the device numbers
// behind the system's own mounts found by other means (stat() of / on the
// running system), added to those the mount table names.
DiskFacts collect_disk_facts(const SystemRoots &roots, const std::string &diskName,
                             const BridgeRegistry *registry, const std::vector<std::string> &toolMountRoots,
                             const std::vector<dev_t> &systemDevnos);

// stat() of /, /boot and /boot/efi on the running system.
std::vector<dev_t> running_system_devnos();

} // namespace lnx
