/*
 * Opens the volume of a USB disk for writing and guards it until it is unmounted.
 * LinuxPreloader::open turns the device path into a disk name, asks the safety gate, then takes a
 * partition already mounted below the tool's roots or mounts the first one itself. The LinuxVolume
 * it returns remembers the mount, the partition's device number and the USB address seen at
 * opening. check() compares these with the present state, and release() unmounts. If release() was
 * never called, the destructor detaches the mount instead.
 */
#include "platform/linux/linuxpreloader.h"

#include "common/log.h"
#include "platform/deviceio.h"
#include "platform/foldervolume.h"
#include "platform/linux/blkidprobe.h"
#include "platform/linux/linuxpaths.h"
#include "platform/linux/mounttable.h"
#include "platform/processrunner.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace lnx
{

namespace
{

// The slash added to the root keeps "/run/mptool2/x" from counting as below "/run/mptool". The
// root itself is not below itself. The root must not be empty, since back() needs a character.
bool below_root(const std::string &path, const std::string &root)
{
    const std::string r = root.back() == '/' ? root : root + "/";
    return path.size() > r.size() && path.compare(0, r.size(), r) == 0;
}

// Judged by two paths alone, the service's runtime folder and an executable client; the service
// itself is not asked.
bool udisks_running()
{
    struct stat st;
    return ::stat("/run/udisks2", &st) == 0 && ::access("/usr/bin/udisksctl", X_OK) == 0;
}

// The first element of cmd is the program, so cmd must not be empty. *output is written on failure
// alone: after a failed try and a successful one it still holds the first try's text, so callers
// must go by the return value.
bool run_tool(const std::vector<std::string> &cmd, const PreloadSettings &s, std::string *output)
{
    const std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    const platform::ProcessResult r = platform::ProcessRunner::run(cmd[0], args, {}, s.toolTimeout);
    std::string text = r.output;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (r.started && !r.timedOut && r.exitCode == 0)
        return true;
    *output = platform::ProcessRunner::describe(cmd[0], args) +
              (!r.started ? " did not start" : r.timedOut ? " did not finish in time"
                                                         : " exited with " + std::to_string(r.exitCode)) +
              (text.empty() ? "" : " (" + text + ")");
    return false;
}

// The USB device of a disk as the bus sees it now: a re-plug or a
// re-enumeration changes its address.
struct UsbAddress {
    std::string syspath, busnum, devnum;
    bool operator==(const UsbAddress &o) const
    {
        return syspath == o.syspath && busnum == o.busnum && devnum == o.devnum;
    }
};

// Read anew from sysfs at each call, so comparing two results shows whether the device was
// re-enumerated in between. The fields stay empty when no USB device is found above the disk.
UsbAddress usb_address(const SystemRoots &roots, const BlockNode &disk)
{
    UsbAddress a;
    a.syspath = usb_device_above(roots, disk.syspath);
    if (!a.syspath.empty()) {
        a.busnum = read_attr(a.syspath, "busnum");
        a.devnum = read_attr(a.syspath, "devnum");
    }
    return a;
}

class LinuxVolume : public platform::FolderVolume
{
public:
    LinuxVolume(const SystemRoots &roots, const PreloadSettings &settings, const MountEntry &mount,
                BlockNode partition, UsbAddress usb, bool ours)
        : FolderVolume(mount.target), m_roots(roots), m_settings(settings), m_mount(mount),
          m_partition(std::move(partition)), m_usb(std::move(usb)), m_ours(ours)
    {
    }

    ~LinuxVolume() override
    {
        // release() detaches the mount itself when it fails, so nothing is left to do here after
        // it, whatever its result was.
        if (m_released)
            return;
        // A failed step lets the volume go too, so that no mount of a
        // removed device stays behind; only if it is still the mount it was.
        closeRoot();
        if (mountStillThere())
            ::umount2(m_mount.target.c_str(), MNT_DETACH);
        // rmdir removes nothing but an empty folder, so files at that place cannot be lost. A
        // mount that existed before open() keeps its folder.
        if (m_ours)
            ::rmdir(m_mount.target.c_str());
    }

    // The root is the mounted file system itself, not a folder that hides
    // another one.
    std::string confirmRoot()
    {
        struct stat st;
        if (rootFd() < 0 || ::fstat(rootFd(), &st) != 0)
            return "cannot read " + root();
        // Once the file system is gone, the same path leads to the bare folder below it, whose
        // device number is that of the surrounding file system and so differs from the mount's.
        if (st.st_dev != m_mount.devno)
            return root() + " is not the root of the mount of " + m_partition.name;
        return {};
    }

    // Returns an empty string when all holds, else the first reason found. It goes from the
    // partition to its USB device, then to the mount and its root, so the message names the lowest
    // layer that changed.
    std::string check() override
    {
        BlockNode now;
        // The name alone is not enough, because the kernel can give "sdb1" to another device
        // later; the device number must match too.
        if (!find_block_node(m_roots, m_partition.name, &now) || now.devno != m_partition.devno)
            return m_partition.name + " has left";
        BlockNode disk;
        if (!find_block_node(m_roots, now.diskName, &disk) || !(usb_address(m_roots, disk) == m_usb))
            return "the USB device of " + m_partition.name + " has changed";
        if (!mountStillThere())
            return root() + " is no longer mounted from " + m_partition.name;
        if (const std::string why = confirmRoot(); !why.empty())
            return why;
        return {};
    }

    std::string syncVolume() override
    {
        // The base class's sync has to come first: POSIX_FADV_DONTNEED does not discard pages that
        // are still dirty, so blocks not yet written would stay in the cache.
        if (std::string why = FolderVolume::syncVolume(); !why.empty())
            return why;
        // A file system in user space reads the device through its page
        // cache: drop that too (the node is readable when the tool is root).
        const std::string node = m_roots.dev + "/" + m_partition.name;
        // A node that cannot be opened is no error: without the rights to read it, this step is
        // left out and the sync counts as done.
        const int fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            struct stat st;
            // Tested on the open descriptor, not on the path, so the node compared is the very one
            // whose cache is dropped.
            const bool same = ::fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == m_partition.devno;
            // Offset 0 with length 0 means the whole device. posix_fadvise returns its error
            // number and does not set errno, which is why rc goes to strerror below.
            const int rc = same ? ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) : 0;
            ::close(fd);
            if (!same)
                return node + " is no longer " + m_partition.name;
            if (rc != 0)
                return "cannot drop the cached blocks of " + node + ": " + std::strerror(rc);
        }
        return {};
    }

    std::string release() override
    {
        // Set before the first step so that the destructor stays out of it on the failure path as
        // well.
        m_released = true;
        // A descriptor still open on the volume would make the plain unmount below fail as busy.
        closeRoot();
        std::string why;
        // No flags here, unlike the detach elsewhere: the call fails while anything still uses the
        // volume, so success means that it is really unmounted.
        bool ok = ::umount2(m_mount.target.c_str(), 0) == 0;
        if (!ok) {
            why = "cannot unmount " + m_mount.target + ": " + std::strerror(errno);
            // EPERM means that this user may not unmount, as when udisks made the mount for a user
            // who is not root; the service is then asked to undo it. Other errors, such as a busy
            // volume, are reported as they are.
            if (errno == EPERM && udisks_running()) {
                const std::string node = m_roots.dev + "/" + m_partition.name;
                ok = run_tool({"udisksctl", "unmount", "-b", node, "--no-user-interaction"}, m_settings, &why);
            }
        }
        if (!ok) {
            // Do not leave it half-way: detach it for whoever still holds it.
            if (mountStillThere())
                ::umount2(m_mount.target.c_str(), MNT_DETACH);
            return why;
        }
        if (m_ours)
            ::rmdir(m_mount.target.c_str());
        return {};
    }

private:
    // Target and device number must both match, so another device mounted at the same place does
    // not count. An unreadable table counts as "not there": check() then fails, and the detach is
    // skipped.
    bool mountStillThere() const
    {
        std::vector<MountEntry> mounts;
        if (!read_mount_table(m_roots.mountinfo, &mounts))
            return false;
        return std::any_of(mounts.begin(), mounts.end(), [&](const MountEntry &m) {
            return m.target == m_mount.target && m.devno == m_mount.devno;
        });
    }

    SystemRoots m_roots;
    PreloadSettings m_settings;
    MountEntry m_mount;
    BlockNode m_partition;
    UsbAddress m_usb;
    bool m_ours;
    bool m_released = false;
};

// noVolume marks the refusals where the disk itself offers nothing to open, that is no partition
// or no exFAT or NTFS, apart from those where a check or a step failed.
platform::PreloadOpen refused(std::string reason, bool noVolume = false)
{
    platform::PreloadOpen r;
    r.reason = std::move(reason);
    r.noVolume = noVolume;
    return r;
}

} // namespace

bool tool_mount_of(const std::vector<MountEntry> &mounts, const BlockNode &partition, const std::string &devRoot,
                   const std::vector<std::string> &toolMountRoots, MountEntry *found)
{
    const std::string node = devRoot + "/" + partition.name;
    for (const MountEntry &m : mounts) {
        // A zero device number on the partition is unknown and must not match entries that have
        // zero as well. The source node still finds a mount whose device number is not the
        // partition's.
        const bool same = (partition.devno != 0 && m.devno == partition.devno) || m.source == node;
        const bool tool = std::any_of(toolMountRoots.begin(), toolMountRoots.end(),
                                      [&](const std::string &r) { return below_root(m.target, r); });
        if (same && tool) {
            *found = m;
            return true;
        }
    }
    return false;
}

// The registry is held by plain pointer and not owned, so it has to outlive the preloader.
LinuxPreloader::LinuxPreloader(SystemRoots roots, const BridgeRegistry *registry, PreloadSettings settings)
    : m_roots(std::move(roots)), m_registry(registry), m_settings(std::move(settings))
{
}

platform::PreloadOpen LinuxPreloader::open(const std::string &devicePath, const platform::UsbDeviceIdentity &checked)
{
    std::uint32_t type = 0;
    const int number = LinuxDevicePaths().parseDevicePath(devicePath, &type);
    if (type != platform::kStorageDisk || number < 0)
        return refused("not a disk path");
    // From here on the name is rebuilt from the parsed number, so later paths do not use the
    // caller's text.
    const std::string name = sd_disk_name(std::uint32_t(number));

    // An empty systemDevnos function would throw if called, so it is replaced by an empty list.
    const DiskFacts facts =
        collect_disk_facts(m_roots, name, m_registry, m_settings.toolMountRoots,
                           m_settings.systemDevnos ? m_settings.systemDevnos() : std::vector<dev_t>());
    // The gate comes before any mount or folder is made, so a refused disk is left untouched.
    if (const GateDecision d = gate_decision(facts, GateStage::BeforeRelease, checked); !d.allowed)
        return refused(d.reason);

    BlockNode disk;
    if (!find_block_node(m_roots, name, &disk))
        return refused(name + " has left");
    // Taken before the mounting, so that the check() at the end also notices a re-plug that
    // happened meanwhile.
    const UsbAddress usb = usb_address(m_roots, disk);
    const std::vector<BlockNode> partitions = partitions_of(m_roots, disk);
    if (partitions.empty())
        return refused(name + " has no partition", true);
    std::vector<MountEntry> mounts;
    if (!read_mount_table(m_roots.mountinfo, &mounts))
        return refused("the mount table cannot be read");

    // A volume the tool (or the desktop's disk service) mounted already.
    MountEntry mount;
    BlockNode partition;
    bool found = false;
    // The first partition with a fitting mount wins: with sdb2 mounted and sdb1 not, sdb2 is used
    // and nothing new is mounted.
    for (const BlockNode &p : partitions)
        if (!found && tool_mount_of(mounts, p, m_roots.dev, m_settings.toolMountRoots, &mount)) {
            partition = p;
            found = true;
        }
    // Decides whether the mount folder is removed afterwards; the volume is unmounted in either
    // case.
    bool ours = false;
    if (!found) {
        // Else the tool mounts the first partition itself.
        partition = partitions.front();
        const std::string node = m_roots.dev + "/" + partition.name;
        std::map<std::string, std::string> probe;
        blkid_values(node, &probe);
        const std::string fs = probe.count("TYPE") ? probe.at("TYPE") : std::string();
        if (fs != "exfat" && fs != "ntfs")
            return refused(node + " holds no exFAT or NTFS file system", true);
        std::string why;
        if (::geteuid() == 0) {
            const std::string dir = m_settings.mountBase + "/" + partition.name;
            ::mkdir(m_settings.mountBase.c_str(), 0755);
            // A folder left from an earlier run is reused. The result of making the base folder is
            // not looked at, since a failure there shows up here.
            if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
                return refused("cannot create " + dir + ": " + std::strerror(errno));
            const std::string options = "nosuid,nodev,noexec";
            // The || binds tighter than the ?:, so both NTFS drivers belong to the last branch:
            // ntfs-3g is tried when ntfs3 fails, and why then holds the text of the last failure.
            const bool mounted =
                fs == "exfat" ? run_tool({"mount", "-t", "exfat", "-o", options, node, dir}, m_settings, &why)
                              : run_tool({"mount", "-t", "ntfs3", "-o", options, node, dir}, m_settings, &why) ||
                                    run_tool({"mount", "-t", "ntfs-3g", "-o", options, node, dir}, m_settings,
                                             &why);
            if (!mounted) {
                ::rmdir(dir.c_str());
                return refused("cannot mount " + node + ": " + why);
            }
        } else if (!udisks_running() ||
                   !run_tool({"udisksctl", "mount", "-b", node, "--no-user-interaction"}, m_settings, &why)) {
            return refused("cannot mount " + node + (why.empty() ? ": no disk service runs" : ": " + why));
        }
        ours = true;
        // The table is read again because udisks picks the mount point itself, and because the
        // volume needs the device number of the new mount.
        if (!read_mount_table(m_roots.mountinfo, &mounts) ||
            !tool_mount_of(mounts, partition, m_roots.dev, m_settings.toolMountRoots, &mount)) {
            // Not where it may be written: take the mount back.
            std::string ignored;
            if (::geteuid() == 0)
                ::umount2((m_settings.mountBase + "/" + partition.name).c_str(), MNT_DETACH);
            else
                run_tool({"udisksctl", "unmount", "-b", node, "--no-user-interaction"}, m_settings, &ignored);
            return refused(node + " was mounted outside the tool's mount roots");
        }
    }

    // From here the volume owns the mount: each refusal below destroys it, and its destructor
    // detaches the mount. openError() is asked first, as check() needs the opened root.
    auto volume = std::make_unique<LinuxVolume>(m_roots, m_settings, mount, partition, usb, ours);
    std::string why = volume->openError();
    if (why.empty())
        why = volume->check();
    if (!why.empty())
        return refused(why);
    MP_LOG(LogLevel::Debug, "LinuxPreloader::open", "%s: volume %s at %s%s.", devicePath.c_str(),
           partition.name.c_str(), mount.target.c_str(), ours ? " (mounted by the tool)" : "");
    platform::PreloadOpen r;
    r.volume = std::move(volume);
    return r;
}

} // namespace lnx
