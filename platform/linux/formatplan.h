// The plan of a format and the judgement of its result: pure functions.
//
// A disk gets a GPT or MBR table with one primary partition that starts at
// 1 MiB and fills the disk ("Microsoft basic data" for GPT, type 7 for
// MBR), and a quick exFAT or NTFS file system with the label.
#pragma once

#include "platform/volumetext.h"
#include "platform/formatter.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace lnx
{

struct FormatPlan {
    std::string table;      // "gpt" or "dos"
    std::string fileSystem; // "exfat" or "ntfs"
    std::string label;      // UTF-8
};

constexpr std::uint64_t kMbrLimitBytes = 2199023255552ull; // 2 TiB of 512-byte sectors

// Checks a request against a disk of `diskBytes` and fills the plan: style
// "GPT" or "MBR" and file system "exFAT" or "NTFS" (any case), MBR only up
// to 2 TiB, a label of valid UTF-8 without control characters within the
// file system's limit (exFAT 11, NTFS 128 UTF-16 units). Empty when fine,
// else the reason.
std::string check_format_request(const platform::FormatRequest &request, std::uint64_t diskBytes,
                                 FormatPlan *plan);

// The sfdisk script of a plan.
std::string sfdisk_script(const FormatPlan &plan);

// The program and arguments that make the file system on a partition.
std::vector<std::string> mkfs_command(const FormatPlan &plan, const std::string &partitionNode);

// The node of partition 1 of a disk node: "/dev/sdb" -> "/dev/sdb1",
// "/dev/loop0" -> "/dev/loop0p1" (a name ending in a digit takes "p").
std::string first_partition_node(const std::string &diskNode);

using platform::parse_blkid_udev;

// Judges what was read back: the disk's probe, `sfdisk --json` of the disk
// and the partition's probe. Empty when the disk holds exactly the plan,
// else what differs.
std::string verify_readback(const FormatPlan &plan, const std::map<std::string, std::string> &diskProbe,
                            const std::string &sfdiskJson,
                            const std::map<std::string, std::string> &partitionProbe);

} // namespace lnx
