// Composing a run without the window: the configuration summary read from a
// configuration file, and the check of the selected inputs.
#include "app/engine/runsetup.h"
#include "tests/support/testpaths.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>

namespace
{

QString fixture(const char *name)
{
    return QString::fromUtf8(testpaths::fixtures()) + QStringLiteral("/configure/") + QLatin1String(name);
}

struct ConfCase {
    const char *file;
    const char *product, *pid, *vid, *scsiProduct, *bcd, *ips, *serial;
    bool cdrom;
    std::uint32_t cdromValue;
};

void PrintTo(const ConfCase &c, std::ostream *os)
{
    *os << c.file;
}

class ConfLoad : public ::testing::TestWithParam<ConfCase>
{
};

// The nine texts as the panel shows them (the page's display texts): IDs as
// four lower-case hex digits, the disk IPS in decimal, both empty when the
// file lacks them; the CD-ROM configuration's value from its bytes 1 to 4.
TEST_P(ConfLoad, FillsTheSummaryFromTheFile)
{
    const ConfCase &c = GetParam();
    QConfData conf;
    ASSERT_TRUE(load_conf_data(fixture(c.file), QString(), &conf));
    EXPECT_EQ(conf.manufacturer, QStringLiteral("Corvane"));
    EXPECT_EQ(conf.product, QLatin1String(c.product));
    EXPECT_EQ(conf.PID, QLatin1String(c.pid));
    EXPECT_EQ(conf.VID, QLatin1String(c.vid));
    EXPECT_EQ(conf.SCSI_vendor, QStringLiteral("Corvane"));
    EXPECT_EQ(conf.SCSI_product, QLatin1String(c.scsiProduct));
    EXPECT_EQ(conf.bcdDevice, QLatin1String(c.bcd));
    EXPECT_EQ(conf.disk_IPS, QLatin1String(c.ips));
    EXPECT_EQ(conf.serial, QLatin1String(c.serial));
    EXPECT_EQ(conf.has_cdrom_cfg, c.cdrom);
    EXPECT_EQ(conf.cdrom_cfg_value(), c.cdromValue);
}

INSTANTIATE_TEST_SUITE_P(Files, ConfLoad,
                         ::testing::Values(ConfCase{"k27_default.cfg", "NXB4550 M.2 Enclosure", "4550",
                                                    "1234", "NXB4550", "0100", "10", "PK27000001", false, 0},
                                           ConfCase{"k27_cdrom.cfg", "NXB4552 CD", "4552", "1234",
                                                    "NXB4552 CD", "", "", "CD20260042", true, 0x1000}));

TEST(ConfLoad, SmallIdsArePaddedAndAnUnreadableFileKeepsTheTexts)
{
    QTemporaryDir dir;
    QFile f(dir.filePath(QStringLiteral("small.cfg")));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("VID = 0x1\nPID = 0x10\nSERIAL = \"S1\"\n");
    f.close();
    QConfData conf;
    ASSERT_TRUE(load_conf_data(f.fileName(), QString(), &conf));
    EXPECT_EQ(conf.VID, QStringLiteral("0001"));
    EXPECT_EQ(conf.PID, QStringLiteral("0010"));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(load_conf_data(dir.filePath(QStringLiteral("none.cfg")), QString(), &conf));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GeneralParser Error: Open cfg file failed.\n");
    EXPECT_EQ(conf.serial, QStringLiteral("S1"));
}

// No file selected yet is no failed read: nothing is logged, and the record
// holds nothing (no texts, no page for a save to write).
TEST(ConfLoad, AnEmptySelectionLoadsNothingWithoutAnError)
{
    QConfData conf;
    conf.serial = QStringLiteral("S1");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(load_conf_data(QString(), QString(), &conf));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(conf.serial.isEmpty());
    EXPECT_TRUE(conf.pg.nodes().empty());
}

// A selection of a file that does not exist counts as none; the check then
// names the first missing input in the window's order.
TEST(RunCheck, MissingFilesAreNoSelectionAndTheFirstIsNamed)
{
    QTemporaryDir dir;
    const QString image = dir.filePath(QStringLiteral("normal.bin"));
    QFile f(image);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("x");
    f.close();
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("preload")));

    ToolSettingsData s;
    s.UpdateSettings = tsbits::Step_Fwupdate | tsbits::Step_LED | tsbits::Step_PreloadFiles;
    s.binFlashFile = dir.filePath(QStringLiteral("gone.bin"));
    s.ledFile = dir.filePath(QStringLiteral("gone_led.bin"));
    s.preloadFolder = image; // a file, not a folder
    const ToolSettingsData kept = existing_files_only(s);
    EXPECT_TRUE(kept.binFlashFile.isEmpty());
    EXPECT_TRUE(kept.preloadFolder.isEmpty());
    EXPECT_EQ(missing_run_input(kept), QStringLiteral("No firmware bin file."));

    s.binFlashFile = image;
    EXPECT_EQ(missing_run_input(existing_files_only(s)), QStringLiteral("No LED binary file."));
    s.ledFile = image;
    EXPECT_EQ(missing_run_input(existing_files_only(s)), QStringLiteral("No preload folder is selected."));
    s.preloadFolder = dir.filePath(QStringLiteral("preload"));
    EXPECT_EQ(existing_files_only(s), s);
    EXPECT_TRUE(missing_run_input(s).isEmpty());
}

} // namespace
