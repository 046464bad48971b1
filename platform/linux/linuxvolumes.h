// Volumes of a Linux station: the "drive" of a disk is the mount point of
// its first mounted volume (a partition in order, then the whole disk),
// found in the mount table by device number. Label and file system come
// from libblkid on the node, or from udev's database when the node cannot
// be read; read-only is the device's flag or the mount's.
#pragma once

#include "platform/linux/sysfs.h"
#include "platform/volumes.h"

namespace lnx
{

class LinuxVolumes : public platform::Volumes
{
public:
    explicit LinuxVolumes(SystemRoots roots) : m_roots(std::move(roots)) {}
    bool driveOfDisk(const std::string &devicePath, std::string *drive) override;
    bool volumeInfo(const std::string &drive, platform::VolumeInfo *info) override;

private:
    SystemRoots m_roots;
};

} // namespace lnx
