// The device report: the exact layout of a section, and a report of two
// enclosures on the simulated line.
#include "app/engine/devicereport.h"
#include "tests/qtbridge/linefixture.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace
{

// Used above and below the device name, and as the start of the header by which the second test
// finds its sections.
const QString kStars(62, QLatin1Char('*'));

TEST(DeviceReport, SectionLayout)
{
    // Filled by hand, so the layout is checked without a device and a failure here points to the
    // formatting alone.
    FLASH_INF inf;
    inf.lines = {"VID : 0x1234", "PRODUCT : \"NXB4550\""};
    inf.boot_mode = "Flash";
    inf.fw_ver = "2.4.0";
    inf.fw_build_date = "2026.12.01";
    inf.ic_pkg_type = "QFN88";
    inf.uuid = "n/a";
    inf.disconn_force_usb2 = "false";
    // Spelled out in full because blank lines count too: one before the device values, one before
    // the last value, and three at the end that set a section off from the next.
    const QString expected = kStars + "\nDevice : Bridge A\n" + kStars +
                             "\n"
                             "VID : 0x1234\n"
                             "PRODUCT : \"NXB4550\"\n"
                             "\n"
                             "Boot Mode : Flash\n"
                             "FW Ver : 2.4.0\n"
                             "FW Build Date : 2026.12.01\n"
                             "IC Pkg Type : QFN88\n"
                             "UUID : n/a\n"
                             "\n"
                             "Disconn_ForceUSB2 : false\n"
                             "\n\n\n";
    EXPECT_EQ(device_report_section(QStringLiteral("Bridge A"), inf), expected);
}

using linetest::LineTest;

TEST_F(LineTest, ReportOfTwoEnclosuresHasTwoSections)
{
    // Both enclosures have the same model and firmware, so the device names are what tells the two
    // sections apart.
    start("controller r ports 2\n"
          "enclosure a at r:1 model=12 firmware=current\n"
          "enclosure b at r:2 model=12 firmware=current\n");
    Dlist::DEVICE_INF a, b;
    a.setUserData(Dlist::RoleDevicePath, std::string("\\\\.\\PHYSICALDRIVE1"));
    a.setUserData(Dlist::RoleDeviceName, std::string("first bridge"));
    b.setUserData(Dlist::RoleDevicePath, std::string("\\\\.\\PHYSICALDRIVE2"));
    b.setUserData(Dlist::RoleDeviceName, std::string("second bridge"));

    testing::internal::CaptureStdout(); // the parameter lines are printed too
    const QString report = device_report_text({&a, &b});
    testing::internal::GetCapturedStdout();

    const QString header = kStars + "\nDevice : ";
    EXPECT_EQ(report.count(header), 2);
    // The search starts at 1 because the first header is expected at position 0 and would be found
    // again.
    const int second = report.indexOf(header, 1);
    ASSERT_GT(second, 0);
    const QStringList sections = {report.left(second), report.mid(second)};
    const char *names[] = {"first bridge", "second bridge"};
    for (int i = 0; i < 2; ++i) {
        const QString &s = sections[i];
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(s.startsWith(header + QLatin1String(names[i]) + "\n" + kStars + "\n"));
        // One line per key of the parameter page, then the device values.
        const QStringList lines = s.split(QLatin1Char('\n'));
        const int keys = int(default_pg_keys().size());
        // Stops the test before lines[3] is read from a report that is too short.
        ASSERT_GT(lines.size(), 3 + keys);
        EXPECT_TRUE(lines[3].startsWith(QLatin1String(default_pg_keys().front().name.c_str()) + " : "));
        EXPECT_TRUE(
            s.contains("\n\nBoot Mode : Flash\nFW Ver : 2.4.0\nFW Build Date : 2026.12.01\nIC Pkg Type : "));
        EXPECT_TRUE(s.endsWith("\nUUID : n/a\n\nDisconn_ForceUSB2 : false\n\n\n\n"));
        // The 12 are a blank line, five device values, a blank line, Disconn_ForceUSB2 and four
        // empty texts from the closing line ends. A key that printed two lines, or none, would
        // change the sum.
        EXPECT_EQ(lines.size(), 3 + keys + 12); // split leaves an empty text after the last line end
    }
    EXPECT_TRUE(a.is_invalid()); // closed again
    EXPECT_TRUE(b.is_invalid());
}

} // namespace
