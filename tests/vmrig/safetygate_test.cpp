// The safety gate on the guest's own root disk: a bridge's disk that the
// backend formats gladly is refused once the system runs from it.
#include "platform/linux/bridgeregistry.h"
#include "platform/linux/safetygate.h"
#include "platform/platform.h"
#include "qtbridge/enum_usb_common.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

TEST(SafetyGate, RefusesTheDiskTheSystemRunsFrom)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(1, 30));
    Dlist::list list;
    vmrig::search(&list);
    ASSERT_EQ(list.devices.size(), 1u);
    const std::string path = list.devices.front().userData(Dlist::RoleDevicePath);
    const std::string disk = vmrig::disk_of_path(path);
    auto &formatter = platform::backend().formatter();

    // A bridge's disk is the backend's to format...
    std::string output;
    ASSERT_EQ(formatter.format({path, "GPT", "exFAT", "ROOTFS"}, &output), 0) << output;
    std::string mounted;
    ASSERT_TRUE(vmrig::wait_until([&] { return get_drive_letter(path, mounted); }, 10));

    // ...until the system runs from it: the volume becomes this process's root.
    const std::string part = "/dev/" + disk + "1";
    ::mkdir("/vmrig-root", 0755);
    ASSERT_EQ(::mount(part.c_str(), "/vmrig-root", "exfat", 0, nullptr), 0) << part;
    for (const char *dir : {"proc", "sys", "dev", "run", "tmp"}) {
        const std::string target = std::string("/vmrig-root/") + dir;
        ::mkdir(target.c_str(), 0755);
        ASSERT_EQ(
            ::mount((std::string("/") + dir).c_str(), target.c_str(), nullptr, MS_BIND | MS_REC, nullptr), 0)
            << target;
    }
    const int oldRoot = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(oldRoot, 0);
    ASSERT_EQ(::chroot("/vmrig-root"), 0);
    ASSERT_EQ(::chdir("/"), 0);

    const lnx::SystemRoots roots;
    const lnx::DiskFacts facts = lnx::collect_disk_facts(
        roots, disk, nullptr, lnx::default_tool_mount_roots(), lnx::running_system_devnos());
    const lnx::GateDecision decision = lnx::gate_decision(facts);
    output.clear();
    const int rc = formatter.format({path, "MBR", "NTFS", "NOPE"}, &output);

    // Back to the initramfs before judging, so that a failure leaves the guest usable.
    ASSERT_EQ(::fchdir(oldRoot), 0);
    ASSERT_EQ(::chroot("."), 0);
    ::close(oldRoot);

    EXPECT_TRUE(facts.backsSystem);
    EXPECT_FALSE(decision.allowed);
    EXPECT_FALSE(decision.reason.empty());
    EXPECT_EQ(rc, -1) << output;
}

} // namespace
