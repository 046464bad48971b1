/*
 * Relates volumes, disks and drive letters to each other. A path resolves to its volume and on to
 * the disks below it, while driveOfDisk() goes the other way by testing each volume until one on
 * the disk has a letter. Device replies are read as bytes at fixed offsets, after a check of their
 * length where a list or structure is taken apart. The functions that return a number give 0 or a
 * mapped error; the WindowsVolumes methods give only success or failure.
 */
#include "platform/windows/windowsvolumes.h"

#include "platform/devicepaths.h"
#include "platform/windows/windowsdeviceio.h"

#include <windows.h>
// After windows.h.
#include <winioctl.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace platform::windows
{

namespace
{

// A volume name without its trailing backslash opens the volume itself.
std::string volume_device(const std::string &volumeName)
{
    if (!volumeName.empty() && volumeName.back() == '\\')
        return volumeName.substr(0, volumeName.size() - 1);
    return volumeName;
}

// Gives a reply buffer of 8 + 24 * 16 = 392 bytes. A volume with more extents ends in an error,
// not in a shortened list.
constexpr std::size_t kMaxExtents = 16;

} // namespace

std::uint32_t disks_of_volume(Win32Api &api, const std::string &volumeName, std::vector<std::uint32_t> *disks)
{
    disks->clear();
    std::uint32_t error = 0;
    // Access 0 is enough to query a device and asks for no right to read its data.
    const Handle h = api.createFile(volume_device(volumeName), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, &error);
    if (h == kNoHandle)
        return map_win32_error(error);
    Bytes out;
    // VOLUME_DISK_EXTENTS: the count, then 24-byte extents (disk number first) from offset 8.
    const std::uint32_t e =
        api.ioctl(h, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, {}, 8 + 24 * kMaxExtents, &out);
    api.closeHandle(h);
    if (e != 0)
        return map_win32_error(e);
    const std::uint32_t count = read32(out, 0);
    // Two extents need 8 + 48 = 56 bytes.
    if (count == 0 || out.size() < 8 + 24 * std::size_t(count))
        return kErrorNotSupported;
    // One number per extent: a volume with two extents on disk 1 gives 1, 1, and a spanned volume
    // gives several disks.
    for (std::uint32_t i = 0; i < count; ++i)
        disks->push_back(read32(out, 8 + 24 * std::size_t(i)));
    return 0;
}

// Goes through the mount point and not the drive letter, so a path below a volume mounted in a
// folder leads to that volume's disks.
std::uint32_t disks_of_path(Win32Api &api, const std::string &path, std::vector<std::uint32_t> *disks)
{
    disks->clear();
    const std::string mountPoint = api.volumePathName(path);
    const std::string volume = mountPoint.empty() ? std::string() : api.volumeNameForMountPoint(mountPoint);
    if (volume.empty())
        return kErrorFileNotFound;
    return disks_of_volume(api, volume, disks);
}

// "E:" and "E:\" both give "E:"; "E:\data" gives an empty string, which is how driveOfDisk()
// passes over folder mount points. The case of the letter is kept.
std::string drive_letter_of(const std::string &text)
{
    const bool letter =
        text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
    if (letter && (text.size() == 2 || (text.size() == 3 && text[2] == '\\')))
        return text.substr(0, 2);
    return {};
}

// On failure the style stays unknown and the count 0, since both are reset first and filled only
// from a usable reply.
std::uint32_t disk_layout(Win32Api &api, std::uint32_t diskNumber, int *style, std::uint32_t *partitions)
{
    *style = kStyleUnknown;
    *partitions = 0;
    std::uint32_t error = 0;
    const Handle h = api.createFile("\\\\.\\PHYSICALDRIVE" + std::to_string(diskNumber), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &error);
    if (h == kNoHandle)
        return map_win32_error(error);
    // The buffer has room for 128 entries, the usual size of a GPT partition table.
    Bytes out;
    // DRIVE_LAYOUT_INFORMATION_EX: the style, the entry count, then the entries.
    const std::uint32_t e = api.ioctl(
        h, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, {},
        offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry) + 128 * sizeof(PARTITION_INFORMATION_EX), &out);
    api.closeHandle(h);
    if (e != 0)
        return map_win32_error(e);
    if (out.size() < 8)
        return kErrorNotSupported;
    *style = int(read32(out, 0));
    // An MBR layout always lists four entries; count those that are in use
    // (a partition number other than 0).
    constexpr std::size_t first = offsetof(DRIVE_LAYOUT_INFORMATION_EX, PartitionEntry);
    constexpr std::size_t numberAt = offsetof(PARTITION_INFORMATION_EX, PartitionNumber);
    for (std::uint32_t i = 0; i < read32(out, 4); ++i) {
        const std::size_t entry = first + sizeof(PARTITION_INFORMATION_EX) * std::size_t(i);
        // The 4 bytes are the partition number; an entry that lies beyond the reply is not
        // counted. An MBR disk with one partition lists four entries and counts 1.
        if (out.size() >= entry + numberAt + 4 && read32(out, entry + numberAt) != 0)
            ++*partitions;
    }
    return 0;
}

bool WindowsVolumes::driveOfDisk(const std::string &devicePath, std::string *drive)
{
    drive->clear();
    std::uint32_t type = kStorageNone;
    const int number = WindowsDevicePaths().parseDevicePath(devicePath, &type);
    // Disk 0 is accepted here, unlike in WindowsPreloader::open().
    if (number < 0 || (type != kStorageDisk && type != kStorageCdrom))
        return false;
    for (const std::string &volume : m_api.volumeNames()) {
        bool onIt = false;
        if (type == kStorageDisk) {
            std::vector<std::uint32_t> disks;
            // A volume that spans several disks matches each of them; one whose disks cannot be
            // read is passed over.
            onIt = disks_of_volume(m_api, volume, &disks) == 0 &&
                   std::find(disks.begin(), disks.end(), std::uint32_t(number)) != disks.end();
        } else {
            std::uint32_t error = 0;
            const Handle h =
                m_api.createFile(volume_device(volume), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, &error);
            StorageNumber n;
            if (h != kNoHandle) {
                // Disks and CD-ROMs are numbered separately, so the type has to match as well as
                // the number.
                onIt = storage_number_of(m_api, h, &n) == 0 && n.deviceType == kStorageCdrom &&
                       n.deviceNumber == std::uint32_t(number);
                m_api.closeHandle(h);
            }
        }
        if (!onIt)
            continue;
        // A volume without a letter does not end the search, as another volume on the same disk
        // may have one.
        for (const std::string &path : m_api.volumePathNames(volume)) {
            const std::string letter = drive_letter_of(path);
            if (!letter.empty()) {
                *drive = letter;
                return true;
            }
        }
    }
    return false;
}

// Asks two independent sources, and either is enough for true. A volume without a readable file
// system can thus return true with haveInfo false and only the partition style filled in.
bool WindowsVolumes::volumeInfo(const std::string &drive, VolumeInfo *info)
{
    *info = VolumeInfo();
    const std::string letter = drive_letter_of(drive);
    if (letter.empty())
        return false;
    VolumeFacts facts;
    if (m_api.volumeInformation(letter + "\\", &facts) == 0) {
        info->haveInfo = true;
        info->label = facts.label;
        info->fileSystem = facts.fileSystem;
        info->readOnly = (facts.flags & FILE_READ_ONLY_VOLUME) != 0;
    }
    std::uint32_t error = 0;
    const Handle h = m_api.createFile("\\\\.\\" + letter, FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &error);
    bool haveStyle = false;
    if (h != kNoHandle) {
        Bytes out;
        // PARTITION_INFORMATION_EX: the style first.
        if (m_api.ioctl(h, IOCTL_DISK_GET_PARTITION_INFO_EX, {}, 144, &out) == 0 && out.size() >= 4) {
            const int style = int(read32(out, 0));
            // A style outside these three leaves partitionStyle at its default and does not count
            // as an answer.
            if (style == kStyleMbr || style == kStyleGpt || style == kStyleRaw) {
                info->partitionStyle = style;
                haveStyle = true;
            }
        }
        m_api.closeHandle(h);
    }
    return info->haveInfo || haveStyle;
}

} // namespace platform::windows
