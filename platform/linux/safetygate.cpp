#include "platform/linux/safetygate.h"

#include "platform/deviceio.h"
#include "platform/linux/mounttable.h"
#include "platform/linux/textlist.h"

#include <sys/stat.h>

#include <algorithm>

namespace lnx
{

namespace
{

bool below(const std::string &path, const std::string &root)
{
    const std::string r = root.back() == '/' ? root : root + "/";
    return path.compare(0, r.size(), r) == 0 && path.size() > r.size();
}

} // namespace

GateDecision gate_decision(const DiskFacts &f)
{
    GateDecision d;
    const std::string name = f.disk.empty() ? std::string("the disk") : f.disk;
    if (!f.present)
        d.reason = name + " is not a present SCSI disk";
    else if (!f.belowUsbStorage)
        d.reason = name + " is not a disk of a USB storage device";
    else if (!f.bridgeAnswered)
        d.reason = name + " belongs to a USB device that has not answered the bridge's commands";
    else if (f.backsSystem)
        d.reason = name + " holds the system (/, /boot or /boot/efi)";
    else if (f.usedAsSwap)
        d.reason = name + " is in use as swap";
    else if (!f.holders.empty())
        d.reason = name + " is held by " + join_list(f.holders);
    else if (!f.foreignMounts.empty())
        d.reason = name + " is mounted at " + join_list(f.foreignMounts);
    d.allowed = d.reason.empty();
    return d;
}

std::vector<std::string> default_tool_mount_roots()
{
    return {"/media", "/run/media", "/run/mptool"};
}

std::vector<dev_t> running_system_devnos()
{
    std::vector<dev_t> out;
    for (const char *p : {"/", "/boot", "/boot/efi"}) {
        struct stat st;
        if (::stat(p, &st) == 0)
            out.push_back(st.st_dev);
    }
    return out;
}

DiskFacts collect_disk_facts(const SystemRoots &roots, const std::string &diskName,
                             const BridgeRegistry *registry, const std::vector<std::string> &toolMountRoots,
                             const std::vector<dev_t> &systemDevnos)
{
    DiskFacts f;
    f.disk = diskName;
    BlockNode disk;
    if (!find_block_node(roots, diskName, &disk) || disk.partition != 0 ||
        disk.kind != platform::kStorageDisk)
        return f;
    f.present = true;

    const std::string usb = usb_device_above(roots, disk.syspath);
    for (const std::string &driver : interface_drivers(usb))
        if (driver == "usb-storage" || driver == "uas")
            f.belowUsbStorage = true;
    f.bridgeAnswered = registry && registry->answered(BridgeRegistry::identity(usb));

    std::vector<BlockNode> nodes = partitions_of(roots, disk);
    nodes.insert(nodes.begin(), disk);
    auto ours = [&](dev_t devno) {
        return devno != 0 &&
               std::any_of(nodes.begin(), nodes.end(), [&](const BlockNode &n) { return n.devno == devno; });
    };

    for (const BlockNode &n : nodes)
        for (const std::string &h : list_dir(n.syspath + "/holders"))
            if (h[0] != '.')
                f.holders.push_back(h);

    std::string swaps;
    if (read_text(roots.swaps, &swaps))
        for (const std::string &name : swap_devices(swaps)) {
            BlockNode n;
            f.usedAsSwap = f.usedAsSwap || (find_block_node(roots, name, &n) && ours(n.devno));
        }

    for (dev_t d : systemDevnos)
        f.backsSystem = f.backsSystem || ours(d);

    std::vector<MountEntry> mounts;
    read_mount_table(roots.mountinfo, &mounts);
    for (const MountEntry &m : mounts) {
        if (!ours(m.devno))
            continue;
        if (m.target == "/" || m.target == "/boot" || m.target == "/boot/efi") {
            f.backsSystem = true;
            continue;
        }
        const bool tool = std::any_of(toolMountRoots.begin(), toolMountRoots.end(),
                                      [&](const std::string &r) { return below(m.target, r); });
        if (tool) {
            f.toolMounts.push_back(m.target);
            f.toolMountDevices.push_back(m.source);
        } else {
            f.foreignMounts.push_back(m.target);
        }
    }
    return f;
}

} // namespace lnx
