// Volumes: which drive (mount point) belongs to a disk, and what it holds.
#pragma once

#include <string>

namespace platform
{

enum PartitionStyle : int {
    kStyleUnknown = -1,
    kStyleMbr = 0,
    kStyleGpt = 1,
    kStyleRaw = 2,
};

struct VolumeInfo {
    bool haveInfo = false;  // label, file system and read-only were read
    std::string label;      // UTF-8
    std::string fileSystem; // e.g. "exFAT", "NTFS"
    bool readOnly = false;
    int partitionStyle = kStyleUnknown; // of the disk the volume lies on
};

class Volumes
{
public:
    virtual ~Volumes() = default;

    // The drive of the (first) volume on the disk named by a device path:
    // a text that the file functions accept as the volume's root folder
    // (a drive letter such as "E:" on the original platform, a mount point
    // elsewhere). False when the disk has no reachable volume.
    virtual bool driveOfDisk(const std::string &devicePath, std::string *drive) = 0;

    // What a drive holds. False when the drive is unknown; fields that could
    // not be read keep their defaults.
    virtual bool volumeInfo(const std::string &drive, VolumeInfo *info) = 0;
};

} // namespace platform
