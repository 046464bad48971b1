/*
 * Formats one disk of a request and collects a transcript for the caller. LinuxFormatter::format
 * checks the request, gates the disk by its name, makes the plan and releases mounted volumes;
 * format_disk_node then opens and locks the node, calls back into recheckLocked and runs the tools
 * that write and read back. The order matters: the facts gathered by name can be outdated by the
 * time the lock is held, so they are gathered again there. A refusal by a gate returns -1 with
 * nothing written, while -2 can come before or after the first write.
 */
#include "platform/linux/diskformatter.h"

#include "common/log.h"
#include "platform/deviceio.h"
#include "platform/linux/linuxpaths.h"
#include "platform/processrunner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace lnx
{

namespace
{

// Runs cmd[0] with the remaining elements as its arguments, so `cmd` must not be empty. Success
// needs all of: started, ended in time, exit code 0. The transcript grows whatever the outcome,
// and `result`, when given, is filled on failure too.
bool run_step(const std::vector<std::string> &cmd, const std::string &input, const FormatSettings &s,
              std::string *output, platform::ProcessResult *result = nullptr)
{
    const std::vector<std::string> args(cmd.begin() + 1, cmd.end());
    platform::ProcessResult r = platform::ProcessRunner::run(cmd[0], args, input, s.toolTimeout);
    *output += "> " + platform::ProcessRunner::describe(cmd[0], args) + "\n" + r.output;
    if (!r.started)
        *output += cmd[0] + " did not start\n";
    else if (r.timedOut)
        *output += cmd[0] + " did not finish in time\n";
    else if (r.exitCode != 0)
        *output += cmd[0] + " exited with " + std::to_string(r.exitCode) + "\n";
    if (result)
        *result = r;
    return r.started && !r.timedOut && r.exitCode == 0;
}

bool exists_block(const std::string &node)
{
    struct stat st;
    return ::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// Judged by the service's runtime folder and an executable client; the service itself is not
// asked, so a later udisksctl call can still fail.
bool udisks_running()
{
    struct stat st;
    return ::stat("/run/udisks2", &st) == 0 && ::access("/usr/bin/udisksctl", X_OK) == 0;
}

// Tests the condition before the clock, so `done` runs at least once even with a zero timeout and
// a condition that already holds costs no sleep. The steady clock keeps a change of the system
// time from stretching or cutting the wait.
bool wait_for(const std::function<bool()> &done, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The mount that makes the new volume reachable.
bool make_reachable(const std::string &partNode, const FormatPlan &plan, const FormatSettings &s,
                    std::string *output)
{
    // Once udisks is found its result is final: a failed mount there does not go on to the plain
    // mount below.
    if (udisks_running()) {
        // udisks knows a file system only once udev has probed it.
        run_step({"udevadm", "settle", "--timeout=30"}, {}, s, output);
        return run_step(
            {"udisksctl", "mount", "-b", partNode, "-o", kToolMountOptions, "--no-user-interaction"}, {}, s,
            output);
    }
    // The false makes format_disk_node return -2, although the file system has been made and
    // verified by then.
    if (::geteuid() != 0) {
        *output += "no disk service runs and the tool is not root: the volume stays unmounted\n";
        return false;
    }
    // "/dev/sdb1" with base "/run/mptool" gives "/run/mptool/sdb1".
    const std::string dir = s.mountBase + "/" + partNode.substr(partNode.find_last_of('/') + 1);
    ::mkdir(s.mountBase.c_str(), 0755);
    // A folder left from an earlier format is reused. If the base folder could not be made, this
    // call fails and reports it.
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *output += "cannot create " + dir + ": " + std::strerror(errno) + "\n";
        return false;
    }
    // The kernel's ntfs3 driver is tried first and the FUSE driver ntfs-3g second; exFAT has a
    // single try.
    const std::string type = plan.fileSystem == "ntfs" ? "ntfs3" : "exfat";
    if (run_step({"mount", "-t", type, "-o", kToolMountOptions, partNode, dir}, {}, s, output))
        return true;
    return plan.fileSystem == "ntfs" &&
           run_step({"mount", "-t", "ntfs-3g", "-o", kToolMountOptions, partNode, dir}, {}, s, output);
}

} // namespace

int format_disk_node(const std::string &diskNode, const FormatPlan &plan, const FormatSettings &s,
                     const LockedRecheck &recheck, std::string *output)
{
    // Calling an empty std::function would throw; refusing before the open leaves the disk
    // untouched.
    if (!recheck) {
        *output += "refused: " + diskNode + " has no check under the lock\n";
        return -1;
    }
    const std::string partNode = first_partition_node(diskNode);
    // Opened read-only (closing a write-opened disk makes udev re-read it)
    // and kept open to the end: while it is open the kernel keeps the disk's
    // name and number, so every tool that opens the name reaches this disk.
    const int fd = ::open(diskNode.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *output += "cannot open " + diskNode + ": " + std::strerror(errno) + "\n";
        return -2;
    }
    // Closes the descriptor on each way out. That also drops a lock still held, since O_CLOEXEC
    // keeps the descriptor from living on in the tools.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Tried without blocking, so that another holder of the lock, such as udev while it probes,
    // delays the format by about settleTimeout at most.
    if (!wait_for([&] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }, s.settleTimeout)) {
        *output += "cannot lock " + diskNode + ": it stays in use\n";
        return -2;
    }
    // Must stay between the lock and wipefs: the first gate ran before the volumes were released,
    // and the name may have passed to another disk since.
    const GateDecision d = recheck(fd);
    if (!d.allowed) {
        *output += "refused: " + d.reason + "\n";
        return -1;
    }
    // No --lock for the tools: they would wait for the lock held here.
    if (!run_step({"wipefs", "--all", diskNode}, {}, s, output) ||
        !run_step({"sfdisk", "--wipe", "always", "--wipe-partitions", "always", diskNode},
                  sfdisk_script(plan), s, output))
        return -2;
    // The node can appear some time after sfdisk ends. The exit code of partx decides nothing; the
    // wait for the node does.
    if (!exists_block(partNode)) {
        // Kernels without the table's parser: add the partition by hand.
        run_step({"partx", "-u", diskNode}, {}, s, output);
        if (!wait_for([&] { return exists_block(partNode); }, s.settleTimeout)) {
            *output += partNode + " did not appear\n";
            return -2;
        }
    }
    if (!run_step(mkfs_command(plan, partNode), {}, s, output))
        return -2;
    // udev may probe the new volume now; the descriptor stays open.
    ::flock(fd, LOCK_UN);

    // Read from the devices themselves: -p makes blkid probe the disk instead of answering from
    // its cache. Each output is kept apart for the comparison and also goes into the transcript.
    platform::ProcessResult disk, table, part;
    if (!run_step({"blkid", "-p", "-o", "udev", diskNode}, {}, s, output, &disk) ||
        !run_step({"sfdisk", "--json", diskNode}, {}, s, output, &table) ||
        !run_step({"blkid", "-p", "-o", "udev", partNode}, {}, s, output, &part))
        return -2;
    const std::string differs =
        verify_readback(plan, parse_blkid_udev(disk.output), table.output, parse_blkid_udev(part.output));
    if (!differs.empty()) {
        *output += "the result differs: " + differs + "\n";
        return -2;
    }
    if (s.makeReachable && !make_reachable(partNode, plan, s, output))
        return -2;
    return 0;
}

LinuxFormatter::LinuxFormatter(SystemRoots roots, const BridgeRegistry *registry, FormatSettings settings)
    : m_roots(std::move(roots)), m_registry(registry), m_settings(std::move(settings))
{
}

// Gathers the facts anew on each call and judges them for the given stage. `facts` may be null;
// otherwise it is filled even when the answer is a refusal.
GateDecision LinuxFormatter::gate(const std::string &diskName, GateStage stage,
                                  const platform::UsbDeviceIdentity &checked, DiskFacts *facts) const
{
    DiskFacts f =
        collect_disk_facts(m_roots, diskName, m_registry, default_tool_mount_roots(),
                           m_settings.systemDevnos ? m_settings.systemDevnos() : std::vector<dev_t>());
    // Left out before the release, because an exclusive open of a device that is still mounted
    // fails with EBUSY.
    if (stage == GateStage::UnderLock && m_settings.exclusiveProbe)
        probe_exclusive(&f, m_settings.exclusiveProbe);
    if (facts)
        *facts = f;
    return gate_decision(f, stage, checked);
}

// Ties the descriptor to the name before the gate runs, because the gate looks the disk up by
// name. Without that step its facts could describe a different disk from the one about to be
// written.
GateDecision LinuxFormatter::recheckLocked(int diskFd, const std::string &diskName,
                                           const platform::UsbDeviceIdentity &checked) const
{
    // The disk is the one the descriptor holds, not whatever the name
    // means now.
    struct stat st;
    if (::fstat(diskFd, &st) != 0 || !S_ISBLK(st.st_mode))
        return {false, "the opened node of " + diskName + " is not a block device"};
    // st_rdev is the number of the disk the node stands for; st_dev would be that of the file
    // system holding the node.
    const std::string held = disk_of_devno(m_roots, st.st_rdev);
    if (held != diskName)
        return {false, "the opened node is " + (held.empty() ? std::string("a disk that has left") : held) +
                           ", not " + diskName};
    return gate(diskName, GateStage::UnderLock, checked, nullptr);
}

int LinuxFormatter::format(const platform::FormatRequest &request, std::string *output)
{
    // Cleared once here, since the later steps append.
    output->clear();
    std::uint32_t type = 0;
    const int number = LinuxDevicePaths().parseDevicePath(request.devicePath, &type);
    if (type != platform::kStorageDisk || number < 0) {
        *output = "refused: not a disk path: " + request.devicePath + "\n";
        MP_LOG(LogLevel::Critical, "LinuxFormatter::format", "Refused %s: not a disk path.",
               request.devicePath.c_str());
        return -1;
    }
    const std::string name = sd_disk_name(std::uint32_t(number));
    const std::string node = m_roots.dev + "/" + name;
    // Both gates compare the present device with request.usb, so an empty identity is refused
    // before any facts are gathered.
    if (request.usb.empty() || request.icUuid == platform::kIcUuidNotRead) {
        *output = "refused: the request names no checked bridge for " + node + "\n";
        MP_LOG(LogLevel::Critical, "LinuxFormatter::format", "Refused %s: no checked bridge identity.",
               node.c_str());
        return -1;
    }
    // Kept after the decision, because it also lists the mounts to release.
    DiskFacts facts;
    GateDecision d = gate(name, GateStage::BeforeRelease, request.usb, &facts);
    if (!d.allowed) {
        *output = "refused: " + d.reason + "\n";
        MP_LOG(LogLevel::Critical, "LinuxFormatter::format", "Refused %s: %s.", node.c_str(),
               d.reason.c_str());
        return -1;
    }

    // sysfs gives the size in units of 512 bytes whatever the disk's sector size: 3907029168 makes
    // 2000398934016 bytes. Text without a number gives 0, which check_format_request refuses as
    // too small.
    const std::uint64_t bytes =
        std::strtoull(read_attr(m_roots.sysfs + "/class/block/" + name, "size").c_str(), nullptr, 10) * 512u;
    FormatPlan plan;
    if (std::string why = check_format_request(request, bytes, &plan); !why.empty()) {
        *output = "refused: " + why + "\n";
        MP_LOG(LogLevel::Critical, "LinuxFormatter::format", "Refused %s: %s.", node.c_str(), why.c_str());
        return -2;
    }
    MP_LOG(LogLevel::Debug, "LinuxFormatter::format", "%s is the disk of the bridge with IC UUID %08X at %s.",
           node.c_str(), unsigned(request.icUuid), platform::describe(request.usb).c_str());

    // Volumes that the tool or the desktop mounted are released first.
    for (std::size_t i = 0; i < facts.toolMounts.size(); ++i) {
        // toolMounts and toolMountDevices run in parallel: index i names the same volume in both.
        const std::string &target = facts.toolMounts[i];
        // Without flags a busy volume makes the call fail instead of being detached while still in
        // use. udisksctl is the second try, for instance when the tool lacks the right to unmount.
        bool ok = ::umount2(target.c_str(), 0) == 0;
        if (!ok && udisks_running())
            ok = run_step({"udisksctl", "unmount", "-b", facts.toolMountDevices[i], "--no-user-interaction"},
                          {}, m_settings, output);
        // Ends before the disk is opened for formatting; volumes released in earlier rounds stay
        // unmounted.
        if (!ok) {
            *output += "cannot unmount " + target + "\n";
            MP_LOG(LogLevel::Critical, "LinuxFormatter::format", "Cannot unmount %s.", target.c_str());
            return -2;
        }
    }

    const platform::UsbDeviceIdentity checked = request.usb;
    // The lambda may capture by reference because format_disk_node calls it before it returns.
    const int rc = format_disk_node(
        node, plan, m_settings, [&](int fd) { return recheckLocked(fd, name, checked); }, output);
    if (rc == -1)
        MP_LOG(LogLevel::Critical, "LinuxFormatter::format", "Refused %s just before writing.", node.c_str());
    return rc;
}

} // namespace lnx
