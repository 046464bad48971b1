// Formatting a bridge's disk through the backend in both partition styles
// and both file systems, then reading the mounted volume's information back.
// The bridge's disk is sda, the disk the kernel numbers 0: the engine's
// check passes it on by identity, not by number.
#include "platform/linux/diskformatter.h"
#include "platform/linux/mounttable.h"
#include "platform/platform.h"
#include "qtbridge/enum_usb_common.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace
{

struct FormatCase {
    const char *style;
    const char *fileSystem;
    const char *label;
};

class Format : public testing::TestWithParam<FormatCase>
{
};

TEST_P(Format, FormatsMountsAndReadsTheVolumeBack)
{
    const FormatCase c = GetParam();
    ASSERT_TRUE(vmrig::wait_for_usb_disks(1, 30));
    Dlist::list list;
    vmrig::search(&list);
    ASSERT_EQ(list.devices.size(), 1u);
    const std::string path = list.devices.front().userData(Dlist::RoleDevicePath);
    ASSERT_EQ(path, "/dev/sda");

    const platform::FormatRequest request =
        vmrig::checked_request(list.devices.front(), c.style, c.fileSystem, c.label);
    std::string output;
    ASSERT_EQ(platform::backend().formatter().format(request, &output), 0) << output;

    std::string drive;
    ASSERT_TRUE(vmrig::wait_until([&] { return get_drive_letter(path, drive); }, 10))
        << "the new volume is not mounted";
    std::wstring label, fileSystem, style;
    bool readOnly = true;
    get_volume_info(drive, label, fileSystem, style, &readOnly, L"n/a");
    const auto wide = [](const char *s) { return std::wstring(s, s + std::char_traits<char>::length(s)); };
    EXPECT_EQ(label, wide(c.label));
    EXPECT_EQ(fileSystem, wide(c.fileSystem));
    EXPECT_EQ(style, wide(c.style));
    EXPECT_FALSE(readOnly);

    // The tool's mount lets nothing on the volume run, nor act as a device.
    std::vector<lnx::MountEntry> mounts;
    ASSERT_TRUE(lnx::read_mount_table("/proc/self/mountinfo", &mounts));
    const std::string target = drive.back() == '/' ? drive.substr(0, drive.size() - 1) : drive;
    const auto m = std::find_if(mounts.begin(), mounts.end(),
                                [&](const lnx::MountEntry &e) { return e.target == target; });
    ASSERT_NE(m, mounts.end()) << target;
    for (const char *option : {"nosuid", "nodev", "noexec"})
        EXPECT_NE(("," + m->options + ",").find(std::string(",") + option + ","), std::string::npos)
            << m->options;
}

INSTANTIATE_TEST_SUITE_P(StylesAndFileSystems, Format,
                         testing::Values(FormatCase{"GPT", "exFAT", "VMRIG_GX"},
                                         FormatCase{"MBR", "NTFS", "VMRIG_MN"},
                                         FormatCase{"MBR", "exFAT", "VMRIG_MX"},
                                         FormatCase{"GPT", "NTFS", "VMRIG_GN"}));

} // namespace
