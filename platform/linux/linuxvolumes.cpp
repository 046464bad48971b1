/*
 * Finds where a disk is mounted and describes the volume at a mount point. driveOfDisk() yields
 * the mount point that volumeInfo() takes, and both read the mount table anew, so the second can
 * fail if the volume was unmounted in between. The details come from probing the node, then from
 * udev's database, then from the file system type in the mount table.
 */
#include "platform/linux/linuxvolumes.h"

#include "platform/linux/blkidprobe.h"
#include "platform/linux/mounttable.h"

#include <libudev.h>
#include <sys/sysmacros.h>

#include <memory>

namespace lnx
{

namespace
{

// ID_FS_* and ID_PART_TABLE_TYPE from udev's database, for a node the user
// may not read.
void udev_fill(const std::string &syspath, const std::string &diskSyspath, platform::VolumeInfo *info)
{
    std::unique_ptr<udev, udev *(*)(udev *)> u(udev_new(), udev_unref);
    if (!u)
        return;
    auto prop = [&](const std::string &path, const char *key) {
        std::unique_ptr<udev_device, udev_device *(*)(udev_device *)> d(
            udev_device_new_from_syspath(u.get(), path.c_str()), udev_device_unref);
        const char *v = d ? udev_device_get_property_value(d.get(), key) : nullptr;
        return std::string(v ? v : "");
    };
    // Without a type, the file system fields stay as they are, so the caller can still fall back
    // to the mount table.
    const std::string type = prop(syspath, "ID_FS_TYPE");
    if (!type.empty()) {
        info->haveInfo = true;
        info->fileSystem = file_system_name(type);
        info->label = prop(syspath, "ID_FS_LABEL");
    }
    std::map<std::string, std::string> disk{{"PTTYPE", prop(diskSyspath, "ID_PART_TABLE_TYPE")},
                                            {"TYPE", prop(diskSyspath, "ID_FS_TYPE")}};
    // An empty property is removed so that the table type reads as missing and not as an empty
    // name.
    if (disk["PTTYPE"].empty())
        disk.erase("PTTYPE");
    info->partitionStyle = partition_style_of_disk(disk);
}

} // namespace

bool LinuxVolumes::driveOfDisk(const std::string &devicePath, std::string *drive)
{
    drive->clear();
    BlockNode disk;
    if (!find_block_node(m_roots, devicePath, &disk) || disk.partition != 0)
        return false;
    std::vector<MountEntry> mounts;
    if (!read_mount_table(m_roots.mountinfo, &mounts))
        return false;
    std::vector<BlockNode> candidates = partitions_of(m_roots, disk);
    candidates.push_back(disk);
    // Partitions are the outer loop, so their order decides and not that of the mount table: if
    // sdb2 was mounted before sdb1, the result is still the mount point of sdb1.
    for (const BlockNode &n : candidates)
        for (const MountEntry &m : mounts)
            if (n.devno != 0 && m.devno == n.devno) {
                *drive = m.target;
                return true;
            }
    return false;
}

bool LinuxVolumes::volumeInfo(const std::string &drive, platform::VolumeInfo *info)
{
    if (drive.empty())
        return false;
    std::vector<MountEntry> mounts;
    if (!read_mount_table(m_roots.mountinfo, &mounts))
        return false;
    const MountEntry *mount = nullptr;
    // There is no early exit on purpose of the result: the last match wins, since a later mount on
    // the same target hides the earlier one.
    for (const MountEntry &m : mounts)
        if (m.target == drive && m.devno != 0)
            mount = &m;
    if (!mount)
        return false;
    BlockNode node, disk;
    // For device number 8:17 this is the link "/dev/block/8:17" in sysfs, which leads to the
    // folder of that partition.
    const std::string devLink = m_roots.sysfs + "/dev/block/" + std::to_string(major(mount->devno)) + ":" +
                                std::to_string(minor(mount->devno));
    if (!find_block_node(m_roots, canonical(devLink), &node) ||
        !find_block_node(m_roots, node.diskName, &disk))
        return false;

    platform::VolumeInfo v = probe_volume(m_roots.dev + "/" + disk.name, m_roots.dev + "/" + node.name);
    if (!v.haveInfo)
        udev_fill(node.syspath, disk.syspath, &v);
    if (!v.haveInfo && !mount->fsType.empty()) {
        v.haveInfo = true;
        v.fileSystem = file_system_name(mount->fsType);
    }
    // One of the three is enough: the mount, the partition or the whole disk.
    v.readOnly =
        mount->readOnly || read_attr(node.syspath, "ro") == "1" || read_attr(disk.syspath, "ro") == "1";
    *info = v;
    return true;
}

} // namespace lnx
