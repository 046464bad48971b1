// Device paths of a Linux station: disk N is the SCSI disk node whose sd
// index is N (/dev/sda is 0, /dev/sdz 25, /dev/sdaa 26), CD-ROM N is /dev/srN.
#pragma once

#include "platform/devicepaths.h"

#include <cstdint>
#include <string>

namespace lnx
{

// The kernel's name of sd index N ("sda", "sdz", "sdaa", ...).
std::string sd_disk_name(std::uint32_t index);

// The sd index of a disk name ("sdb" -> 1); -1 for a name that is not a
// whole SCSI disk (a partition such as "sdb1", another driver, no letters).
long sd_index_of(const std::string &name);

// The CD-ROM number of a name ("sr0" -> 0); -1 for any other name.
long sr_number_of(const std::string &name);

class LinuxDevicePaths : public platform::DevicePaths
{
public:
    std::string makeDevicePath(std::uint32_t deviceType, std::uint32_t number) const override;
    int parseDevicePath(const std::string &path, std::uint32_t *deviceType) const override;
};

} // namespace lnx
