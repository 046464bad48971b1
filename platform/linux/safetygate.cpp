/*
 * Turns what sysfs, the mount table and the swap list say about one whole disk into a yes or a
 * worded refusal. collect_disk_facts takes the snapshot, probe_exclusive adds how the disk's nodes
 * open, and gate_decision judges the result without any I/O of its own. Under the lock the probe
 * must run between the other two, since unprobed facts are refused there.
 * check_tool_mount_on_checked_disk answers the narrower question for one mount point and reads
 * sysfs and the mount table afresh.
 */
#include "platform/linux/safetygate.h"

#include "platform/deviceio.h"
#include "platform/linux/mounttable.h"
#include "platform/linux/textlist.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace lnx
{

namespace
{

// The whole disk and its partitions, as sysfs shows them now.
struct DiskNodes {
    std::string disk;
    std::vector<BlockNode> nodes; // the disk first

    // Fails for a partition name rather than widening it to its disk. The members are set only on
    // success, and nodes.front() is then the disk itself, which the callers use to find the USB
    // device above it.
    bool load(const SystemRoots &roots, const std::string &diskName)
    {
        BlockNode d;
        if (!find_block_node(roots, diskName, &d) || d.partition != 0 || d.kind != platform::kStorageDisk)
            return false;
        disk = d.name;
        nodes = partitions_of(roots, d);
        nodes.insert(nodes.begin(), d);
        return true;
    }
    bool hasDevno(dev_t devno) const
    {
        // Zero is what a devno holds when nothing was filled in, so it must match no node.
        return devno != 0 &&
               std::any_of(nodes.begin(), nodes.end(), [&](const BlockNode &n) { return n.devno == devno; });
    }
    // A block device named by a path or name ("/dev/sdb1", "sdb1").
    bool hasDevice(const SystemRoots &roots, const std::string &name) const
    {
        BlockNode n;
        // The comparison by disk name also accepts a partition of this disk that is not in
        // `nodes`, such as one that appeared after load().
        return !name.empty() && find_block_node(roots, name, &n) && (hasDevno(n.devno) || n.diskName == disk);
    }
};

// The block device a mount's source names, as a name below the device
// folder ("sdb1" for "/dev/sdb1" or for a link to it such as
// "/dev/disk/by-uuid/..."); empty when the source is no device path.
std::string source_device_name(const SystemRoots &roots, const std::string &source)
{
    if (source.compare(0, 5, "/dev/") != 0 || source.size() == 5)
        return {};
    // Both sides are resolved, so a device folder that is itself reached through a link still
    // passes the prefix test. substr(4) keeps the slash: "/dev/sdb1" adds "/sdb1" to roots.dev.
    const std::string devRoot = canonical(roots.dev);
    const std::string real = canonical(roots.dev + source.substr(4));
    if (!devRoot.empty() && real.compare(0, devRoot.size() + 1, devRoot + "/") == 0)
        return real.substr(devRoot.size() + 1);
    // The source did not resolve to something below the device folder; its own text, "sdb1" for
    // "/dev/sdb1", is still worth a lookup.
    return source.substr(5);
}

bool mount_is_on(const SystemRoots &roots, const DiskNodes &disk, const MountEntry &m)
{
    return disk.hasDevno(m.devno) || disk.hasDevice(roots, source_device_name(roots, m.source));
}

bool below_any(const std::string &path, const std::vector<std::string> &roots)
{
    // With no roots given this is false, so a mount then counts as foreign and blocks the disk.
    return std::any_of(roots.begin(), roots.end(),
                       [&](const std::string &r) { return is_below_root(path, r); });
}

// Gives either a complete identity or the default one; a folder with one unreadable number yields
// nothing rather than half an identity.
platform::UsbDeviceIdentity identity_of_usb_folder(const std::string &usb)
{
    platform::UsbDeviceIdentity id;
    if (usb.empty())
        return id;
    const std::string bus = read_attr(usb, "busnum"), dev = read_attr(usb, "devnum");
    char *endBus = nullptr, *endDev = nullptr;
    const unsigned long b = std::strtoul(bus.c_str(), &endBus, 10);
    const unsigned long d = std::strtoul(dev.c_str(), &endDev, 10);
    // strtoul turns empty text into 0 and leaves the end pointer on the terminator, so emptiness
    // needs its own test; "3x" stops at the x and is refused.
    if (bus.empty() || dev.empty() || *endBus != '\0' || *endDev != '\0')
        return id;
    id.device = usb;
    id.bus = std::uint32_t(b);
    id.address = std::uint32_t(d);
    return id;
}

} // namespace

bool is_below_root(const std::string &path, const std::string &root)
{
    // Without this test an empty root would become "/" and take in every absolute path.
    if (root.empty())
        return false;
    // The added slash makes the match end at a folder boundary: "/media" becomes "/media/", which
    // "/media2/x" does not start with. The size test excludes "/media/" itself.
    const std::string r = root.back() == '/' ? root : root + "/";
    return path.compare(0, r.size(), r) == 0 && path.size() > r.size();
}

// The first refusal that applies wins, so the order picks the reason shown. Unreadable tables come
// before the lists drawn from them, because an empty list proves nothing when its source was not
// read. Default facts are refused at once, as `present` starts out false.
GateDecision gate_decision(const DiskFacts &f, GateStage stage, const platform::UsbDeviceIdentity &checked)
{
    GateDecision d;
    const std::string name = f.disk.empty() ? std::string("the disk") : f.disk;
    if (!f.present)
        d.reason = name + " is not a present SCSI disk";
    else if (!f.belowUsbStorage)
        d.reason = name + " is not a disk of a USB storage device";
    else if (!f.bridgeAnswered)
        d.reason = name + " belongs to a USB device that has not answered the bridge's commands";
    else if (checked.empty())
        d.reason = name + " was not confirmed as the disk of a checked bridge";
    else if (f.usb != checked)
        d.reason = name + " is behind " + platform::describe(f.usb) + ", not behind the checked bridge (" +
                   platform::describe(checked) + ")";
    else if (f.backsSystem)
        d.reason = name + " holds the system (/, /boot or /boot/efi)";
    else if (f.mountTableUnreadable)
        d.reason = "the mount table cannot be read, so " + name + " cannot be shown to be unmounted";
    else if (f.swapListUnreadable)
        d.reason = "the swap list cannot be read, so " + name + " cannot be shown to be free of swap";
    else if (f.usedAsSwap)
        d.reason = name + " is in use as swap";
    else if (!f.holders.empty())
        d.reason = name + " is held by " + join_list(f.holders);
    else if (!f.foreignMounts.empty())
        d.reason = name + " is mounted at " + join_list(f.foreignMounts);
    else if (stage == GateStage::UnderLock && !f.toolMounts.empty())
        d.reason = name + " is mounted again at " + join_list(f.toolMounts);
    else if (stage == GateStage::UnderLock && (!f.exclusiveProbed || f.nodes.empty()))
        d.reason = name + " was not opened exclusively";
    else if (stage == GateStage::UnderLock && !f.busyNodes.empty())
        d.reason = name + " is in use: " + join_list(f.busyNodes);
    // Permission is nothing but the lack of a reason, so a new check only has to set a non-empty
    // text in the chain.
    d.allowed = d.reason.empty();
    return d;
}

std::vector<std::string> default_tool_mount_roots()
{
    return {"/media", "/run/media", "/run/mptool"};
}

// A path that cannot be stat()ed is skipped. Where /boot is a plain folder of the root file system
// its st_dev equals that of "/", so a number can occur twice; the list is only searched, so that
// changes nothing.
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
    DiskNodes disk;
    // Only the name is filled in here; `present` stays false and gate_decision refuses on it
    // first.
    if (!disk.load(roots, diskName))
        return f;
    f.present = true;

    const std::string usb = usb_device_above(roots, disk.nodes.front().syspath);
    // One matching interface is enough, so a device that has other interfaces besides storage
    // still counts.
    for (const std::string &driver : interface_drivers(usb))
        if (driver == "usb-storage" || driver == "uas")
            f.belowUsbStorage = true;
    // Without a registry the answer is no. The key comes from the same USB folder as f.usb, so
    // both facts speak of one device.
    f.bridgeAnswered = registry && registry->answered(BridgeRegistry::identity(usb));
    f.usb = identity_of_usb_folder(usb);

    // Partitions have holders folders of their own: a volume group on sdb1 shows up below sdb1,
    // not below sdb.
    for (const BlockNode &n : disk.nodes) {
        for (const std::string &h : list_dir(n.syspath + "/holders"))
            if (h[0] != '.')
                f.holders.push_back(h);
    }
    // Partitions before the disk: a mounted partition is named before the
    // disk it makes busy.
    for (auto it = disk.nodes.rbegin(); it != disk.nodes.rend(); ++it)
        f.nodes.push_back(roots.dev + "/" + it->name);

    // The kernel's swap list always starts with its header line.
    std::string swaps;
    // Text without the header is treated as unreadable, since taking it for an empty list would
    // report a swap disk as free.
    if (!read_text(roots.swaps, &swaps) || swaps.compare(0, 8, "Filename") != 0)
        f.swapListUnreadable = true;
    else
        for (const std::string &name : swap_devices(swaps))
            f.usedAsSwap = f.usedAsSwap || disk.hasDevice(roots, name);

    for (dev_t d : systemDevnos)
        f.backsSystem = f.backsSystem || disk.hasDevno(d);

    // A mount table always holds the root.
    std::vector<MountEntry> mounts;
    // An empty table is a failed read in effect; without this flag it would look like a disk with
    // no mounts.
    if (!read_mount_table(roots.mountinfo, &mounts) || mounts.empty())
        f.mountTableUnreadable = true;
    for (const MountEntry &m : mounts) {
        if (!mount_is_on(roots, disk, m))
            continue;
        // Tested before the tool roots, and kept out of both lists, so that a system mount can
        // never end up among the mounts to be released.
        if (m.target == "/" || m.target == "/boot" || m.target == "/boot/efi") {
            f.backsSystem = true;
            continue;
        }
        if (below_any(m.target, toolMountRoots)) {
            // Both lists grow together: entry i of toolMountDevices is the source of the mount at
            // toolMounts[i].
            f.toolMounts.push_back(m.target);
            f.toolMountDevices.push_back(m.source);
        } else {
            f.foreignMounts.push_back(m.target);
        }
    }
    return f;
}

int open_exclusively(const std::string &node)
{
    // On a block device O_EXCL without O_CREAT asks the kernel for an exclusive claim, which fails
    // with EBUSY while a mounted file system or another claimant holds it. Read access is enough
    // for that. The claim ends with the close, so the answer holds for this moment only.
    const int fd = ::open(node.c_str(), O_RDONLY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

void probe_exclusive(DiskFacts *facts, const ExclusiveProbe &probe)
{
    // Old results are dropped, so a probe can be repeated on the same facts. The flag is set even
    // when `nodes` is empty, which is why gate_decision tests for that separately.
    facts->busyNodes.clear();
    facts->exclusiveProbed = true;
    for (const std::string &node : facts->nodes) {
        // open_exclusively closes one node before the next is tried; a partition still claimed
        // would make its own disk report EBUSY.
        const int err = probe(node);
        if (err == EBUSY)
            facts->busyNodes.push_back(node + " (busy: mounted or used elsewhere)");
        else if (err != 0)
            facts->busyNodes.push_back(node + " (" + std::strerror(err) + ")");
    }
}

std::string disk_of_devno(const SystemRoots &roots, dev_t devno)
{
    BlockNode n;
    const std::string link =
        roots.sysfs + "/dev/block/" + std::to_string(major(devno)) + ":" + std::to_string(minor(devno));
    // The number is compared again, so that a name is returned only for the very device asked
    // about.
    if (!find_block_node(roots, link, &n) || n.devno != devno)
        return {};
    return n.diskName;
}

platform::UsbDeviceIdentity usb_identity_above(const SystemRoots &roots, const std::string &syspath)
{
    return identity_of_usb_folder(usb_device_above(roots, syspath));
}

// A partition gives an empty identity, but unlike DiskNodes::load the kind of device is not
// tested.
platform::UsbDeviceIdentity usb_identity_of_disk(const SystemRoots &roots, const std::string &diskName)
{
    BlockNode d;
    if (!find_block_node(roots, diskName, &d) || d.partition != 0)
        return {};
    return identity_of_usb_folder(usb_device_above(roots, d.syspath));
}

std::string check_tool_mount_on_checked_disk(const SystemRoots &roots, const std::string &diskName,
                                             const platform::UsbDeviceIdentity &checked,
                                             const std::string &mountPoint,
                                             const std::vector<std::string> &toolMountRoots)
{
    DiskNodes disk;
    if (!disk.load(roots, diskName))
        return diskName + " is not a present SCSI disk";
    const platform::UsbDeviceIdentity now =
        identity_of_usb_folder(usb_device_above(roots, disk.nodes.front().syspath));
    // An empty `checked` is refused by itself, since it could otherwise equal the empty identity
    // of a disk with no USB device above it.
    if (checked.empty() || now != checked)
        return diskName + " is behind " + platform::describe(now) + ", not behind the checked bridge (" +
               platform::describe(checked) + ")";
    std::vector<MountEntry> mounts;
    if (!read_mount_table(roots.mountinfo, &mounts) || mounts.empty())
        return "the mount table cannot be read";
    // The last mount at a point covers the earlier ones.
    const MountEntry *top = nullptr;
    // Later entries replace earlier ones: with sdb1 and then sdc1 mounted at /media/x, `top` is
    // sdc1 and the check for sdb fails. `top` points into `mounts`, which must not change from
    // here on.
    for (const MountEntry &m : mounts)
        if (m.target == mountPoint)
            top = &m;
    if (!top)
        return "nothing is mounted at " + mountPoint;
    if (!mount_is_on(roots, disk, *top))
        return mountPoint + " holds " + (top->source.empty() ? std::string("another device") : top->source) +
               ", not a volume of " + diskName;
    if (!below_any(mountPoint, toolMountRoots))
        return mountPoint + " is not below the tool's mount roots (" + join_list(toolMountRoots) + ")";
    return {};
}

} // namespace lnx
