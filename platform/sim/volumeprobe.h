// Reading back what a disk image holds: its partition style, and the file
// system and label of its (first) volume, as blkid reports them.
#pragma once

#include "platform/volumetext.h"
#include <cstdint>
#include <map>
#include <string>

namespace sim
{

using platform::file_system_name;
using platform::parse_blkid_udev;

// The partition style (platform::PartitionStyle) of a whole disk from its
// probe. Only the whole disk's partition-table type counts: blkid 2.38 also
// reports a "dos" table for every exFAT volume, so a whole disk that carries
// an exFAT file system directly (no partition table) reads as RAW.
int partition_style_of_disk(const std::map<std::string, std::string> &wholeDisk);

struct ImageVolume {
    bool present = false;     // a file system was found
    int partitionStyle = -1;  // of the whole image
    std::uint64_t offset = 0; // of the volume, in bytes
    std::string fileSystem;   // Windows name
    std::string label;        // UTF-8
};

// Probes an image file with blkid (and sfdisk for the partition's place).
// False when a tool could not run; an image without a volume is true with
// present == false. `log` receives the tools' command lines and output.
bool probe_image(const std::string &imagePath, ImageVolume *volume, std::string *log);

} // namespace sim
