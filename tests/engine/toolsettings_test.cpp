/*
 * Checks how the tool settings pass between a QToolSettings object and its INI file. A test either
 * lets the constructor create the file or writes one by hand, then drives load, save or
 * save_window_state and compares the resulting record or the raw lines on disk. The fixture gives
 * a test its own temporary directory and a current file name, which the helpers share through
 * path(). Objects that write are destroyed before the file is read back. Two tests without the
 * fixture cover the file name rule and the key table.
 */
#include "app/engine/qtoolsettings.h"
#include "tests/engine/printers.h"

#include <QFile>
#include <QMap>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{

class ToolSettingsFile : public ::testing::Test
{
protected:
    QString path() const { return dir.filePath(name); }

    // The ASSERT leaves this helper but not the calling test. The file is closed on return, so a
    // QToolSettings created next finds the whole text.
    void writeFile(const char *text)
    {
        QFile f(path());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
    }

    // The key = value lines as they lie on disk.
    QMap<QString, QString> fileLines() const
    {
        // Reads the file as plain text, without QToolSettings, so a mistake shared by its reading
        // and writing cannot hide. ASSERT needs a void function, hence EXPECT here.
        QFile f(path());
        EXPECT_TRUE(f.open(QIODevice::ReadOnly | QIODevice::Text));
        QMap<QString, QString> lines;
        for (const QByteArray &raw : f.readAll().split('\n')) {
            const QString line = QString::fromUtf8(raw).trimmed();
            const int eq = line.indexOf(QLatin1Char('='));
            // Skips the [General] header and blank lines. The split is at the first '=', so a
            // value may itself contain one.
            if (eq > 0)
                lines.insert(line.left(eq), line.mid(eq + 1));
        }
        return lines;
    }

    // A fresh settings object on a copy of the file, so that the values
    // come from the disk and not from an object of this process.
    ToolSettingsData reloadFromCopy()
    {
        // QFile::copy does not overwrite, so the counter gives every copy a new name.
        const QString copy = dir.filePath(QStringLiteral("copy%1.ini").arg(++copies));
        EXPECT_TRUE(QFile::copy(path(), copy));
        QToolSettings s(copy);
        s.load();
        return s.record();
    }

    QTemporaryDir dir;
    // Tests may change this between files; path() follows at the next call.
    QString name = QStringLiteral("mptool-sim.ini");
    int copies = 0;
};

// Compares the whole map, so an extra key fails as well as a missing one. DeviceSel is in the key
// table but must not be written here. The number 1283 is 1024 + 256 + 2 + 1, four flags set.
void expectDefaultsOnDisk(const QMap<QString, QString> &lines)
{
    const QMap<QString, QString> expected = {
        {"TsVerion", "1"},
        {"UpdateSettings", "1283"},
        {"PGSettings", "256"},
        {"ViewSettings", "2"},
        {"CSV", "0"},
        {"CfgSel", ""},
        {"FwFlashBinSel", ""},
        {"FwGoldenBinSel", ""},
        {"IsoSel", ""},
        {"ImgSel", ""},
        {"PreloadSel", ""},
        {"LedSel", ""},
        {"DiskPartition", "GPT"},
        {"DiskFormat", "exFAT"},
        {"DiskVolLabel", "My USB"},
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(ToolSettingsFile, FirstStartWritesTheDefaults)
{
    ASSERT_TRUE(dir.isValid());
    {
        QToolSettings s(path());
        // With no file present the constructor already holds the defaults, before any load().
        EXPECT_EQ(s.record(), ToolSettingsData::defaults());
        s.load();
        EXPECT_EQ(s.record(), ToolSettingsData::defaults());
        const ToolSettingsData r = s.record();
        EXPECT_TRUE(r.Update_Parallel() && r.BinGD() && r.Step_Fwupdate() && r.Step_PG() && r.Serial_inc());
        EXPECT_FALSE(r.Step_LED() || r.Burn_CDROM() || r.Gen_csv() || r.Write_UUID());
    }
    expectDefaultsOnDisk(fileLines());
}

TEST_F(ToolSettingsFile, MissingOrZeroVersionResetsEveryValue)
{
    // Version zero, version key absent, and a version that is not a number: all three count as no
    // version. The other values differ from the defaults, so a partial reset would show.
    const char *files[] = {
        "[General]\nTsVerion=0\nUpdateSettings=4294967295\nPGSettings=7\nCSV=1\nCfgSel=configure/a.cfg\n"
        "LedSel=led/x.bin\nDiskFormat=NTFS\nDiskVolLabel=Old\n",
        "[General]\nUpdateSettings=1048576\nCfgSel=configure/a.cfg\nDiskPartition=MBR\n",
        "[General]\nTsVerion=abc\nViewSettings=127\n",
    };
    int n = 0;
    for (const char *text : files) {
        name = QStringLiteral("case%1.ini").arg(++n);
        writeFile(text);
        {
            // Constructing the object is enough to rewrite the file; neither load() nor save() is
            // called.
            QToolSettings s(path());
        }
        expectDefaultsOnDisk(fileLines());
    }
}

TEST_F(ToolSettingsFile, ExistingFileIsKeptAndLoaded)
{
    writeFile(
        "[General]\nTsVerion=3\nUpdateSettings=1051907\nPGSettings=196864\nViewSettings=48\n"
        "CfgSel=configure/line A.cfg\nFwFlashBinSel=fw/normal.bin\nDiskFormat=NTFS\nDeviceSel=ignored\n");
    QToolSettings s(path());
    EXPECT_EQ(s.record(), ToolSettingsData()); // not loaded by the constructor
    s.load();
    const ToolSettingsData r = s.record();
    EXPECT_EQ(r.TsVerion, 3u);
    EXPECT_EQ(r.UpdateSettings, 1051907u); // bit 20 of a hand edit is loaded as it is
    EXPECT_EQ(r.PGSettings, 196864u);
    EXPECT_TRUE(r.Disconn_Force_USB2() && r.Write_UUID() && r.Serial_inc());
    EXPECT_EQ(r.ViewSettings, 0x30u);
    // A key missing from a file with a valid version gives zero or an empty text, not the default:
    // DiskPartition stays empty here rather than becoming GPT.
    EXPECT_EQ(r.CSV, 0u); // missing key
    EXPECT_EQ(r.cfgFile, QStringLiteral("configure/line A.cfg"));
    EXPECT_EQ(r.file(FileType::FwFlashBin), QStringLiteral("fw/normal.bin"));
    EXPECT_EQ(r.Format, QStringLiteral("NTFS"));
    EXPECT_TRUE(r.Partition_type.isEmpty()); // missing key
    EXPECT_TRUE(r.DeviceSel.isEmpty());      // reserved, never read
    EXPECT_EQ(fileLines().value("UpdateSettings"), QStringLiteral("1051907"));
}

// The save merges bit by bit: owned bits come from the window, the rest from the file. For CSV,
// the stored 32 is bit 5, which stays and is joined by Gen_csv.
TEST_F(ToolSettingsFile, SavingTheWindowStateKeepsWhatTheWindowDoesNotOwn)
{
    // Stored: bit 20 of "UpdateSettings", bit 3 of "PGSettings", bit 9 of
    // "ViewSettings" and bit 5 of "CSV" belong to nobody; the version 7 and
    // the reserved device text are not the window's either.
    writeFile("[General]\nTsVerion=7\nUpdateSettings=1049347\nPGSettings=264\nViewSettings=514\nCSV=32\n"
              "DeviceSel=kept\nCfgSel=configure/old.cfg\nIsoSel=old.iso\n");
    ToolSettingsData window;
    window.UpdateSettings = tsbits::Step_LED | tsbits::Write_MBR | (1u << 21); // bit 21 is not the window's
    window.PGSettings = tsbits::Write_UUID;
    window.ViewSettings = tsbits::View_iso | tsbits::View_cfg;
    window.CSV = tsbits::Gen_csv;
    window.TsVerion = 99;
    window.cfgFile = QStringLiteral("configure/new.cfg");
    window.ledFile = QStringLiteral("led/led.bin");
    window.Partition_type = QStringLiteral("MBR");
    window.Format = QStringLiteral("NTFS");
    window.Vol_Label = QStringLiteral("Line 4");
    {
        QToolSettings s(path());
        // No load() comes first, so the stored bits have to be taken from the file and not from
        // the still empty record.
        s.save_window_state(window);
    }
    const ToolSettingsData r = reloadFromCopy();
    EXPECT_EQ(r.UpdateSettings, (1u << 20) | tsbits::Step_LED | tsbits::Write_MBR);
    // PG_Saved is expected although the window passed just Write_UUID.
    EXPECT_EQ(r.PGSettings, (1u << 3) | tsbits::PG_Saved | tsbits::Write_UUID);
    EXPECT_EQ(r.ViewSettings, (1u << 9) | tsbits::View_iso | tsbits::View_cfg);
    EXPECT_EQ(r.CSV, (1u << 5) | tsbits::Gen_csv);
    EXPECT_EQ(r.TsVerion, 7u);
    EXPECT_EQ(r.cfgFile, window.cfgFile);
    EXPECT_TRUE(r.isoFile.isEmpty()); // the window's empty selection replaces the stored one
    EXPECT_EQ(r.ledFile, window.ledFile);
    EXPECT_EQ(r.Partition_type, window.Partition_type);
    EXPECT_EQ(r.Format, window.Format);
    EXPECT_EQ(r.Vol_Label, window.Vol_Label);
    EXPECT_EQ(fileLines().value("DeviceSel"), QStringLiteral("kept"));
}

TEST_F(ToolSettingsFile, TextsSurviveTheFile)
{
    // Starting from the defaults gives a nonzero version; with zero, the constructor in
    // reloadFromCopy() would reset the copy.
    ToolSettingsData d = ToolSettingsData::defaults();
    // Characters with a meaning of their own in an INI file or to QSettings: list commas, comment
    // signs, '=', a leading '@', quotes and backslashes, plus non-ASCII letters. The loop below
    // indexes by FileType, so a new type needs a text here.
    const QString texts[] = {
        QStringLiteral("configure/a, b.cfg"),  QStringLiteral("fw/x;y#z.bin"),
        QStringLiteral("gdfw/=eq= .bin"),      QStringLiteral("@Variant(odd).iso"),
        QStringLiteral("\"quoted\".img"),      QStringLiteral("Preload Ü/日本"),
        QStringLiteral("led/back\\slash.bin"),
    };
    for (int k = 0; k < kFileTypeCount; ++k)
        d.file(FileType(k)) = texts[k];
    // Outer spaces are lost on reading unless the value is quoted in the file.
    d.Vol_Label = QStringLiteral("  spaced  ");
    {
        QToolSettings s(path());
        s.setRecord(d);
        s.save();
    }
    EXPECT_EQ(reloadFromCopy(), d);
}

TEST(ToolSettingsFileName, NameUpToTheFirstDot)
{
    // The directory is dropped before the first dot is sought: "/a.b/tool" gives "tool.ini", not
    // "a.ini".
    const struct {
        const char *exe;
        const char *ini;
    } cases[] = {
        {"/opt/line/mptool-sim", "mptool-sim.ini"},
        {"/home/op/MOVIQ_MPtool_Lite.v2.exe", "MOVIQ_MPtool_Lite.ini"},
        {"/a.b/tool", "tool.ini"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QToolSettings::settingsFileName(QString::fromUtf8(c.exe)), QString::fromUtf8(c.ini))
            << c.exe;
}

TEST(ToolSettingsKeyTable, SixteenKeysInTableOrder)
{
    QTemporaryDir dir;
    QToolSettings s(dir.filePath(QStringLiteral("t.ini")));
    const char *expected[] = {
        "TsVerion", "UpdateSettings", "PGSettings",     "ViewSettings", "CSV",    "DeviceSel",
        "CfgSel",   "FwFlashBinSel",  "FwGoldenBinSel", "IsoSel",       "ImgSel", "PreloadSel",
        "LedSel",   "DiskPartition",  "DiskFormat",     "DiskVolLabel"};
    // ASSERT, because at(i) below needs all 16 entries to exist.
    ASSERT_EQ(s.keyTable().size(), 16u);
    for (int i = 0; i < 16; ++i)
        EXPECT_STREQ(s.keyTable().at(i), expected[i]) << i;
}

} // namespace
