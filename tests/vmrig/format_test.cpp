// Formatting a bridge's disk through the backend in both partition styles
// and both file systems, then reading the mounted volume's information back.
#include "platform/platform.h"
#include "qtbridge/enum_usb_common.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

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

    platform::FormatRequest request{path, c.style, c.fileSystem, c.label};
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
}

INSTANTIATE_TEST_SUITE_P(StylesAndFileSystems, Format,
                         testing::Values(FormatCase{"GPT", "exFAT", "VMRIG_GX"},
                                         FormatCase{"MBR", "NTFS", "VMRIG_MN"},
                                         FormatCase{"MBR", "exFAT", "VMRIG_MX"},
                                         FormatCase{"GPT", "NTFS", "VMRIG_GN"}));

} // namespace
