// Which disks the format step may touch. One decision, made on facts
// gathered from sysfs, the mount table and /proc/swaps, taken before the
// format and again, under the disk's lock, just before the first write.
//
// The disk is decided on by what it is (a whole SCSI disk of a USB storage
// device that answered the bridge's commands, the very USB device whose
// identity the caller checked, backing no system mount, no swap, no holder,
// nothing mounted), never by its number: on a station that boots from NVMe
// the first enclosure is sda.
#pragma once

#include "platform/deviceio.h"
#include "platform/linux/bridgeregistry.h"
#include "platform/linux/sysfs.h"

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace lnx
{

struct DiskFacts {
    std::string disk;                          // "sdb"
    bool present = false;                      // a whole SCSI disk of that name exists
    bool belowUsbStorage = false;              // a USB device above it with a usb-storage or uas interface
    bool bridgeAnswered = false;               // that device answered the bridge's vendor commands
    platform::UsbDeviceIdentity usb;           // that USB device as it stands now
    bool backsSystem = false;                  // the disk or a partition backs /, /boot or /boot/efi
    bool mountTableUnreadable = false;         // the mount table could not be read: nothing is known
    bool swapListUnreadable = false;           // nor the swap list
    bool usedAsSwap = false;                   // the disk or a partition is an active swap device
    std::vector<std::string> holders;          // dm, md, LVM users of the disk or a partition
    std::vector<std::string> foreignMounts;    // mounted outside the tool's mount roots
    std::vector<std::string> toolMounts;       // mounted below them: released before formatting
    std::vector<std::string> toolMountDevices; // the device node of each of those
    std::vector<std::string> nodes;            // "/dev/sdb", "/dev/sdb1", ...: the disk and its partitions
    bool exclusiveProbed = false;              // each of `nodes` was opened exclusively (under the lock)
    std::vector<std::string> busyNodes;        // those that did not open so, with the reason
};

// When the decision is taken.
enum class GateStage {
    // Before the tool releases the volumes mounted below its roots: those may
    // still be mounted, the tool unmounts them next.
    BeforeRelease,
    // Under the disk's lock, just before the first write: nothing at all may
    // be mounted, and every node must have opened exclusively.
    UnderLock,
};

struct GateDecision {
    bool allowed = false;
    std::string reason; // why not, for the log; empty when allowed
};

// `checked` is the USB device whose bridge identity the caller confirmed;
// the disk must still be behind that very device.
GateDecision gate_decision(const DiskFacts &facts, GateStage stage,
                           const platform::UsbDeviceIdentity &checked);

// Where the tool and the desktop's disk service mount removable volumes.
std::vector<std::string> default_tool_mount_roots();

// True when `path` lies below `root` ("/media/x" below "/media", not
// "/media2/x" nor "/media" itself).
bool is_below_root(const std::string &path, const std::string &root);

// Gathers the facts for a whole disk. `systemDevnos` are the device numbers
// behind the system's own mounts found by other means (stat() of / on the
// running system), added to those the mount table names. A mount belongs to
// the disk when its device number or its source device is the disk or one
// of its partitions (btrfs and other file systems show an anonymous device
// number; the source names the disk).
DiskFacts collect_disk_facts(const SystemRoots &roots, const std::string &diskName,
                             const BridgeRegistry *registry, const std::vector<std::string> &toolMountRoots,
                             const std::vector<dev_t> &systemDevnos);

// Opens a block node exclusively and closes it again: 0, or the errno.
// Replaceable in tests.
using ExclusiveProbe = std::function<int(const std::string &node)>;
int open_exclusively(const std::string &node);

// Fills facts->busyNodes with "node (reason)" for each of facts->nodes that
// does not open exclusively: mounted (in any mount namespace), used by md,
// dm or swap, or opened exclusively by another program. Any failure counts,
// not only EBUSY: a node that cannot be opened cannot be vouched for.
void probe_exclusive(DiskFacts *facts, const ExclusiveProbe &probe = open_exclusively);

// The whole disk a block device number belongs to ("sdb" for 8:17); empty
// when sysfs does not know it.
std::string disk_of_devno(const SystemRoots &roots, dev_t devno);

// The USB device above a sysfs folder as it stands now; empty when none.
platform::UsbDeviceIdentity usb_identity_above(const SystemRoots &roots, const std::string &syspath);

// The USB device above a disk as it stands now; empty when there is none.
platform::UsbDeviceIdentity usb_identity_of_disk(const SystemRoots &roots, const std::string &diskName);

// Whether `mountPoint` is a mount the tool made on a volume of the checked
// disk: `diskName` is still behind the USB device `checked`, and the mount
// table shows a volume of that disk (a partition or the whole disk) at that
// exact mount point, on top, below one of `toolMountRoots`. Empty when it
// is, else why not (the disk gone or behind another USB device, the mount
// table unreadable, nothing mounted there, another device mounted there,
// not below a tool root).
std::string check_tool_mount_on_checked_disk(const SystemRoots &roots, const std::string &diskName,
                                             const platform::UsbDeviceIdentity &checked,
                                             const std::string &mountPoint,
                                             const std::vector<std::string> &toolMountRoots);

// stat() of /, /boot and /boot/efi on the running system.
std::vector<dev_t> running_system_devnos();

} // namespace lnx
