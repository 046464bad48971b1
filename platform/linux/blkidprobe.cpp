/*
 * Reads block devices through libblkid into a map of value names to text, and derives volume
 * details from such maps. probe_volume probes the disk for the partition style, then the volume
 * for file system and label. A failed disk probe does not stop the volume's, so each half of the
 * result can be present without the other.
 */
#include "platform/linux/blkidprobe.h"

#include <blkid/blkid.h>

#include <cstring>
#include <memory>

namespace lnx
{

bool blkid_values(const std::string &path, std::map<std::string, std::string> *values)
{
    values->clear();
    std::unique_ptr<blkid_struct_probe, void (*)(blkid_probe)> pr(blkid_new_probe_from_filename(path.c_str()),
                                                                  blkid_free_probe);
    if (!pr)
        return false;
    blkid_probe_enable_superblocks(pr.get(), 1);
    blkid_probe_set_superblocks_flags(pr.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_UUID);
    blkid_probe_enable_partitions(pr.get(), 1);
    // 0 means values were found, 1 nothing, -2 conflicting signatures and -1 an error.
    const int rc = blkid_do_safeprobe(pr.get());
    if (rc == -1)
        return false;
    if (rc != 0)
        return true; // nothing, or ambivalent signatures: report none
    const int n = blkid_probe_numof_values(pr.get());
    for (int i = 0; i < n; ++i) {
        const char *name = nullptr, *data = nullptr;
        std::size_t len = 0;
        // The length may count a terminating NUL, which strnlen keeps out of the string.
        if (blkid_probe_get_value(pr.get(), i, &name, &data, &len) == 0 && name && data)
            (*values)[name] = std::string(data, ::strnlen(data, len));
    }
    return true;
}

int partition_style_of_disk(const std::map<std::string, std::string> &disk)
{
    auto get = [&](const char *key) {
        auto it = disk.find(key);
        return it == disk.end() ? std::string() : it->second;
    };
    return platform::partition_style(get("PTTYPE"), get("TYPE"));
}

platform::VolumeInfo probe_volume(const std::string &diskNode, const std::string &volumeNode)
{
    platform::VolumeInfo info;
    std::map<std::string, std::string> disk, volume;
    if (blkid_values(diskNode, &disk))
        info.partitionStyle = partition_style_of_disk(disk);
    // A file system directly on the disk needs no second probe.
    if (volumeNode == diskNode)
        volume = disk;
    else if (!blkid_values(volumeNode, &volume))
        return info;
    auto type = volume.find("TYPE");
    // Without a type, haveInfo stays false, but a partition style already found is still returned.
    if (type == volume.end() || type->second.empty())
        return info;
    info.haveInfo = true;
    info.fileSystem = file_system_name(type->second);
    auto label = volume.find("LABEL");
    if (label != volume.end())
        info.label = label->second;
    return info;
}

} // namespace lnx
