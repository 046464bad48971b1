// Texts made from INQUIRY fields and build date numbers.
#include "bridge/bridgetypes.h"
#include "bridge/devicetext.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

TEST(InquiryFieldText, StripsTrailingBlanksThenCutsAtNul)
{
    // The explicit lengths keep the embedded NULs. "AB\0XY" plus three blanks first loses the
    // blanks, then everything from the NUL on, leaving "AB"; leading blanks stay.
    const std::pair<std::string, std::string> cases[] = {
        {std::string("ABC     ", 8), "ABC"},      {std::string("A B C   ", 8), "A B C"},
        {std::string("        ", 8), ""},         {std::string("FULLNAME", 8), "FULLNAME"},
        {std::string("AB\0\0\0\0\0\0", 8), "AB"}, {std::string("AB\0XY   ", 8), "AB"},
        {std::string("  LEAD  ", 8), "  LEAD"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(inquiry_field_text(reinterpret_cast<const std::uint8_t *>(c.first.data()), 8), c.second)
            << c.first;
}

TEST(BuildDateText, LastEightDigitsZeroPadded)
{
    // The number is taken modulo 100000000: 4294967295 leaves 94967295, shown as "9496.72.95".
    // Month and day are not checked, so 67 and 89 pass through.
    const std::pair<std::uint32_t, const char *> cases[] = {
        {20250314, "2025.03.14"}, {250314, "0025.03.14"},    {19991231, "1999.12.31"},
        {0, "0000.00.00"},        {123456789, "2345.67.89"}, {4294967295u, "9496.72.95"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(build_date_text(c.first), c.second) << c.first;
}

TEST(DisplayNames, OutOfRangeValuesReadAsUnknown)
{
    // Values on both sides of the boot state range must give a name instead of reading outside the
    // table.
    EXPECT_STREQ(boot_state_name(BOOT_GOLDEN), "Golden");
    EXPECT_STREQ(boot_state_name(7), "Unknown");
    EXPECT_STREQ(boot_state_name(-1), "Unknown");
    EXPECT_STREQ(usb_speed_name(USB_SPEED_SUPER_PLUS), "SUPER_PLUS");
    EXPECT_STREQ(usb_speed_name(7), "UNKNOWN");
}

} // namespace
