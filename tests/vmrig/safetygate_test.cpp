// The safety gate of the format step on a real kernel: the disk the system
// runs from, a USB stick, a bridge's disk mounted by someone else (in this
// mount namespace or in another one, which only the exclusive open sees),
// and a bridge replaced by another unit between the identity check and the
// format. Each refusal is asserted by its reason, and the disk is formatted
// once the cause is gone, so that the refusal was that cause's.
#include "app/engine/qformat_disk.h"
#include "platform/linux/bridgeregistry.h"
#include "platform/linux/mounttable.h"
#include "platform/linux/safetygate.h"
#include "platform/platform.h"
#include "qtbridge/enum_usb_common.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace
{

bool mounted_at(const std::string &target)
{
    std::vector<lnx::MountEntry> mounts;
    lnx::read_mount_table("/proc/self/mountinfo", &mounts);
    return std::any_of(mounts.begin(), mounts.end(),
                       [&](const lnx::MountEntry &m) { return m.target == target; });
}

// The one bridge of the scenario, found by the tool's search.
struct Bridge {
    Dlist::list list;
    Dlist::DEVICE_INF *dev = nullptr;
    std::string path, disk;
};

void find_bridge(Bridge *b)
{
    vmrig::search(&b->list);
    ASSERT_EQ(b->list.devices.size(), 1u);
    b->dev = &b->list.devices.front();
    b->path = b->dev->userData(Dlist::RoleDevicePath);
    b->disk = vmrig::disk_of_path(b->path);
    ASSERT_FALSE(b->disk.empty());
}

// Formats the bridge's disk as the tool does and unmounts the tool's mount
// again, leaving an exFAT partition behind.
void format_and_release(Bridge &b)
{
    std::string output;
    ASSERT_EQ(platform::backend().formatter().format(vmrig::checked_request(*b.dev, "GPT", "exFAT", "GATE"),
                                                     &output),
              0)
        << output;
    std::string drive;
    ASSERT_TRUE(vmrig::wait_until([&] { return get_drive_letter(b.path, drive); }, 10));
    if (drive.size() > 1 && drive.back() == '/')
        drive.pop_back();
    ASSERT_EQ(::umount2(drive.c_str(), 0), 0) << drive;
}

TEST(SafetyGate, RefusesTheDiskTheSystemRunsFrom)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(2, 30));
    Bridge b;
    ASSERT_NO_FATAL_FAILURE(find_bridge(&b));
    auto &formatter = platform::backend().formatter();
    ASSERT_NO_FATAL_FAILURE(format_and_release(b));

    // The system runs from the bridge's volume: it becomes this process's root.
    const std::string part = "/dev/" + b.disk + "1";
    ::mkdir("/vmrig-root", 0755);
    ASSERT_EQ(::mount(part.c_str(), "/vmrig-root", "exfat", 0, nullptr), 0) << part;
    for (const char *dir : {"proc", "sys", "dev", "run", "tmp"}) {
        const std::string target = std::string("/vmrig-root/") + dir;
        ::mkdir(target.c_str(), 0755);
        ASSERT_EQ(
            ::mount((std::string("/") + dir).c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
            << target;
    }
    const platform::FormatRequest request = vmrig::checked_request(*b.dev, "MBR", "NTFS", "NOPE");
    const int oldRoot = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(oldRoot, 0);
    ASSERT_EQ(::chroot("/vmrig-root"), 0);
    ASSERT_EQ(::chdir("/"), 0);

    const lnx::SystemRoots roots;
    const lnx::DiskFacts facts = lnx::collect_disk_facts(
        roots, b.disk, nullptr, lnx::default_tool_mount_roots(), lnx::running_system_devnos());
    std::string output;
    const int rc = formatter.format(request, &output);

    // Back to the initramfs before judging, so that a failure leaves the guest usable.
    ASSERT_EQ(::fchdir(oldRoot), 0);
    ASSERT_EQ(::chroot("."), 0);
    ::close(oldRoot);
    for (const char *dir : {"tmp", "run", "dev", "sys", "proc"})
        ::umount2((std::string("/vmrig-root/") + dir).c_str(), MNT_DETACH);
    EXPECT_EQ(::umount2("/vmrig-root", 0), 0);

    EXPECT_TRUE(facts.backsSystem);
    EXPECT_EQ(rc, -1) << output;
    EXPECT_NE(output.find(b.disk + " holds the system"), std::string::npos) << output;
}

// A USB storage device that is no bridge: its disk is refused even with a
// request that names its own USB device.
TEST(SafetyGate, RefusesTheUsbStick)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(2, 30));
    Bridge b;
    ASSERT_NO_FATAL_FAILURE(find_bridge(&b));
    const std::vector<std::string> disks = vmrig::usb_disks();
    const auto stick =
        std::find_if(disks.begin(), disks.end(), [&](const std::string &d) { return d != b.disk; });
    ASSERT_NE(stick, disks.end());

    platform::FormatRequest request = vmrig::checked_request(*b.dev, "GPT", "exFAT", "STICK");
    request.devicePath = "/dev/" + *stick;
    request.usb = lnx::usb_identity_of_disk(lnx::SystemRoots(), *stick);
    ASSERT_FALSE(request.usb.empty());
    std::string output;
    EXPECT_EQ(platform::backend().formatter().format(request, &output), -1) << output;
    EXPECT_NE(output.find(*stick + " belongs to a USB device that has not answered the bridge's commands"),
              std::string::npos)
        << output;
}

TEST(SafetyGate, RefusesABridgeDiskMountedBySomeoneElse)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(2, 30));
    Bridge b;
    ASSERT_NO_FATAL_FAILURE(find_bridge(&b));
    auto &formatter = platform::backend().formatter();
    ASSERT_NO_FATAL_FAILURE(format_and_release(b));
    const std::string part = "/dev/" + b.disk + "1";

    // Mounted here, outside the tool's roots.
    ::mkdir("/srv", 0755);
    ::mkdir("/srv/other", 0755);
    ASSERT_EQ(::mount(part.c_str(), "/srv/other", "exfat", 0, nullptr), 0);
    std::string output;
    EXPECT_EQ(formatter.format(vmrig::checked_request(*b.dev, "GPT", "exFAT", "X"), &output), -1);
    EXPECT_NE(output.find(b.disk + " is mounted at /srv/other"), std::string::npos) << output;
    ASSERT_EQ(::umount2("/srv/other", 0), 0);

    // Mounted in another mount namespace: this process's mount table does
    // not show it, the exclusive open of the partition under the lock does.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char ok = 'n';
        if (::unshare(CLONE_NEWNS) == 0) {
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
            if (::mount(part.c_str(), "/srv/other", "exfat", 0, nullptr) == 0)
                ok = 'y';
        }
        (void)!::write(ready[1], &ok, 1);
        ::pause();
        ::_exit(0);
    }
    char ok = 'n';
    ASSERT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    ::close(ready[1]);
    EXPECT_EQ(ok, 'y');
    EXPECT_FALSE(mounted_at("/srv/other"));
    output.clear();
    const int rc = formatter.format(vmrig::checked_request(*b.dev, "GPT", "exFAT", "X"), &output);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(rc, -1) << output;
    EXPECT_NE(output.find("refused: " + b.disk + " is in use: " + part + " (busy"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("> wipefs"), std::string::npos) << "nothing may run: " << output;

    // With the other namespace gone the disk is free again.
    output.clear();
    EXPECT_TRUE(vmrig::wait_until(
        [&] {
            return formatter.format(vmrig::checked_request(*b.dev, "GPT", "exFAT", "FREE"), &output) == 0;
        },
        10))
        << output;
}

// Another unit takes the port between the identity check and the format:
// the request names the checked bridge's USB device, which is gone.
TEST(SafetyGate, RefusesWhenTheBridgeWasReplaced)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(1, 30));
    Bridge first;
    ASSERT_NO_FATAL_FAILURE(find_bridge(&first));
    ASSERT_EQ(first.dev->roleValue(Dlist::RoleIcUuid), vmrig::hex_setting("VMRIG_UUID"));
    const platform::FormatRequest request = vmrig::checked_request(*first.dev, "GPT", "exFAT", "FIRST");
    ASSERT_FALSE(request.usb.empty());

    ASSERT_TRUE(vmrig::replace_device(request.usb.device));
    // The new unit is on the same port, under a new device number, and its
    // disk takes the same name.
    ASSERT_TRUE(vmrig::wait_until(
        [&] {
            const std::vector<std::string> disks = vmrig::usb_disks();
            if (disks.size() != 1)
                return false;
            const platform::UsbDeviceIdentity now = lnx::usb_identity_of_disk(lnx::SystemRoots(), disks[0]);
            return !now.empty() && now != request.usb;
        },
        30));
    Bridge second;
    ASSERT_NO_FATAL_FAILURE(find_bridge(&second)); // the new unit answers the bridge's commands
    ASSERT_EQ(second.dev->roleValue(Dlist::RoleIcUuid), vmrig::hex_setting("VMRIG_OTHER_UUID"));
    ASSERT_EQ(second.path, request.devicePath);

    std::string output;
    EXPECT_EQ(platform::backend().formatter().format(request, &output), -1) << output;
    EXPECT_NE(output.find("refused: " + first.disk + " is behind " + request.usb.device), std::string::npos)
        << output;
    EXPECT_NE(output.find("not behind the checked bridge"), std::string::npos) << output;
    // The engine's own check of the old record reads the other IC UUID.
    EXPECT_EQ(qFormat_Disk::gate(*first.dev, first.path), "the device at the path is another bridge");

    // The new unit, checked, is formatted.
    output.clear();
    EXPECT_EQ(platform::backend().formatter().format(
                  vmrig::checked_request(*second.dev, "GPT", "exFAT", "SECOND"), &output),
              0)
        << output;
}

} // namespace
