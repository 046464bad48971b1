// Reading the kernel's device tree (sysfs) and device nodes below roots that
// a test can point at a small tree of its own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lnx
{

struct SystemRoots {
    std::string sysfs = "/sys";
    std::string dev = "/dev";
    std::string mountinfo = "/proc/self/mountinfo";
    std::string swaps = "/proc/swaps";
};

// KEY=value lines of a uevent file or a udev property list.
std::map<std::string, std::string> parse_uevent(const std::string &text);

// A whole small file; false when it cannot be read.
bool read_text(const std::string &path, std::string *text);

// An attribute file of a device folder, without its trailing line break;
// empty when absent.
std::string read_attr(const std::string &dir, const std::string &name);

// The entries of a folder, sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string &dir);

// The canonical path (links resolved); empty when it does not exist.
std::string canonical(const std::string &path);

// "8:16" -> makedev(8, 16).
bool parse_devno(const std::string &text, dev_t *devno);

// A block device as the backend names it.
struct BlockNode {
    std::string name;            // "sdb", "sdb1", "sr0"
    std::string syspath;         // canonical sysfs folder
    std::string diskName;        // the whole disk ("sdb" for "sdb1")
    std::uint32_t kind = 0;      // platform::kStorageDisk / kStorageCdrom; 0 for other drivers
    long number = -1;            // sd index or sr number
    std::uint32_t partition = 0; // 0 for the whole disk
    dev_t devno = 0;
};

// Finds a block device from a device node path ("/dev/sdb1"), a sysfs path
// or a bare name. False when it is not present.
bool find_block_node(const SystemRoots &roots, const std::string &path, BlockNode *node);

// The partitions of a whole disk (its children that carry a partition
// number), in order.
std::vector<BlockNode> partitions_of(const SystemRoots &roots, const BlockNode &disk);

// The nearest USB device folder above a sysfs path; empty when none.
std::string usb_device_above(const SystemRoots &roots, const std::string &syspath);

// The SCSI generic node of a disk or CD-ROM ("/dev/sg1"); empty when the sg
// driver is not loaded or the device has none.
std::string sg_node_of(const SystemRoots &roots, const BlockNode &node);

// The drivers of the USB interfaces of a USB device ("usb-storage", "uas", ...).
std::vector<std::string> interface_drivers(const std::string &usbDevice);

} // namespace lnx
