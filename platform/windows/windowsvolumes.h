// Volumes on Windows: the drive letter of a disk's first volume, what a
// drive holds, and which disks a volume lies on.
#pragma once

#include "platform/volumes.h"
#include "platform/windows/win32api.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform::windows
{

// The disks a volume ("\\?\Volume{...}\") lies on, from its disk extents.
// 0, or the error of the open or the request.
std::uint32_t disks_of_volume(Win32Api &api, const std::string &volumeName,
                              std::vector<std::uint32_t> *disks);

// The disks behind the volume that holds `path` ("C:\Windows").
std::uint32_t disks_of_path(Win32Api &api, const std::string &path, std::vector<std::uint32_t> *disks);

// "E:" for a drive root "E:\" and for "E:"; empty for anything else.
std::string drive_letter_of(const std::string &text);

// The partition style of a whole disk (IOCTL_DISK_GET_DRIVE_LAYOUT_EX) and
// its partition count. 0 or the error.
std::uint32_t disk_layout(Win32Api &api, std::uint32_t diskNumber, int *style, std::uint32_t *partitions);

class WindowsVolumes : public Volumes
{
public:
    explicit WindowsVolumes(Win32Api &api) : m_api(api) {}
    bool driveOfDisk(const std::string &devicePath, std::string *drive) override;
    bool volumeInfo(const std::string &drive, VolumeInfo *info) override;

private:
    Win32Api &m_api;
};

} // namespace platform::windows
