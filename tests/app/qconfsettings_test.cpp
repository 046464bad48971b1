/*
 * Drives the settings panel through load, edit and save on real configuration files in temporary
 * folders, and checks both the field texts and the lines left on disk. A table runs the general
 * load and save rules through one test body; separate tests cover what needs a second load, a file
 * changed from outside, a held lock or a serial field moved to another layout. A save depends on
 * what the last load left in the panel, so each test loads before it saves. Widgets are found by
 * object name, so a renamed widget breaks these tests at run time and not at compile time.
 */
#include "app/panels/qconfsettings.h"

#include "app/engine/seriallock.h"

#include <QComboBox>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// Several values differ from the form the fields show: 0x1 appears as 0001 and PK27+000001 as
// PK27000001. A save that rewrote unedited values from the fields would therefore alter these
// lines.
const char kFullCfg[] = "; identity\n"
                        "VID = 0x1\n"
                        "PID = 0x10\n"
                        "BCDDEVICE = 0x0203\n"
                        "MANUFACTURE = \"Corvane\"\n"
                        "PRODUCT = \"NXB4550 M.2 Enclosure\"\n"
                        "SERIAL = \"PK27+000001\"\n"
                        "SCSI_VENDOR = \"Corvane\"\n"
                        "SCSI_PRODUCT = \"NXB4550\"\n"
                        "DISK_IPS_THRES = 12\n";

// One row of the load and save table. An empty container or function leaves out its check or step,
// so a row states just what it is about.
struct PanelCase {
    const char *name;
    std::string cfg;                              // content of the configuration file
    bool barcode = false;                         // bar-code mode on the load
    std::function<void(QConfSettings &)> between; // after the load, before the save
    std::map<QString, QString> fields;            // field texts after the load (and `between`)
    std::vector<QString> hidden;                  // objects hidden after the load
    std::vector<std::string> saved_lines;         // lines the saved file holds
};

// GoogleTest finds this function by argument-dependent lookup and prints the row name in messages;
// without it the row would appear as raw bytes.
void PrintTo(const PanelCase &c, std::ostream *os)
{
    *os << c.name;
}

// A file that cannot be opened gives an empty string, so it shows up as a failed comparison in the
// caller.
std::string read_all(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return f.readAll().toStdString();
}

// The name must exist in the panel, since the result of findChild is used unchecked. setText
// bypasses any validator of the field, which lets a row enter text such as xyz in an ID field.
void set_field(QConfSettings &panel, const char *name, const QString &text)
{
    panel.findChild<QLineEdit *>(QString::fromLatin1(name))->setText(text);
}

class PanelTable : public ::testing::TestWithParam<PanelCase>
{
};

// Field checks run before the save because a save can itself refresh the serial field, as
// SerialMovedOnSinceTheLoad shows.
TEST_P(PanelTable, LoadShowSave)
{
    const PanelCase &c = GetParam();
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.cfg"));
    {
        // The inner scope closes and flushes the file before the panel opens it by its path.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.cfg.data(), qint64(c.cfg.size()));
    }

    QConfSettings panel;
    // Entered before the load to tell the two modes apart: a bar-code load leaves "typed" in
    // place, a normal load of kFullCfg replaces it with PK27000001.
    panel.findChild<QLineEdit *>(QStringLiteral("Serial_lineEdit"))->setText(QStringLiteral("typed"));
    panel.qconfFile_cfg_changed(path, QString(), c.barcode);
    if (c.between)
        c.between(panel);

    EXPECT_TRUE(panel.findChild<QGroupBox *>(QStringLiteral("PG_groupBox"))->isEnabled());
    for (const auto &[name, text] : c.fields)
        EXPECT_EQ(panel.findChild<QLineEdit *>(name)->text(), text) << qPrintable(name);
    // isHidden reports an explicit hide. isVisible would be of no use here, as the panel is never
    // shown and its children are all invisible.
    for (const QString &name : c.hidden)
        EXPECT_TRUE(panel.findChild<QWidget *>(name)->isHidden()) << qPrintable(name);

    panel.qconfFile_cfg_saved(path);
    const std::string saved = read_all(path);
    // The line is searched together with its newline, so "VID = 0x1" is not found inside "VID =
    // 0x1234".
    for (const std::string &line : c.saved_lines)
        EXPECT_NE(saved.find(line + "\n"), std::string::npos) << line << " not in\n" << saved;
}

// The rows fix the text conversions. A serial template loses its plus sign and 0x on display
// (BENCH+0x00ff shows as BENCH00ff) but keeps its stored line unless the field is edited. Texts
// are cut on load to 15 characters for the manufacturer, 8 for the SCSI vendor and 16 for the SCSI
// product, and the cut text is what the next save writes. A serial stored without quotes is left
// alone even when the field was edited.
const PanelCase kPanelCases[] = {
    {"ZeroPaddedHexAndShownRows",
     kFullCfg,
     false,
     {},
     {{"VID_lineEdit", "0001"},
      {"PID_lineEdit", "0010"},
      {"bcdDevice_lineEdit", "0203"},
      {"Disk_IPS_lineEdit", "12"},
      {"Serial_lineEdit", "PK27000001"},
      {"Product_lineEdit", "NXB4550 M.2 Enclosure"}},
     {},
     // Values equal to the stored ones keep their lines as read.
     {"VID = 0x1", "PID = 0x10", "BCDDEVICE = 0x0203", "DISK_IPS_THRES = 12", "SERIAL = \"PK27+000001\""}},
    {"MissingKeysHideTheirRows",
     "VID = 0x1234\nPID = 0x4550\nMANUFACTURE = \"Corvane\"\n",
     false,
     {},
     {{"Disk_IPS_lineEdit", ""}, {"bcdDevice_lineEdit", ""}},
     {"Disk_IPS_label", "Disk_IPS_lineEdit", "bcdDevice_label", "bcdDevice_lineEdit"},
     {"VID = 0x1234", "PID = 0x4550"}},
    {"LongTextsCutToTheFieldLengths",
     "MANUFACTURE = \"ABCDEFGHIJKLMNOPQRST\"\n"
     "SCSI_VENDOR = \"VENDOR-0123\"\n"
     "SCSI_PRODUCT = \"PRODUCT-0123456789\"\n"
     "VID = 0x1234\nPID = 0x4550\n",
     false,
     {},
     {{"Manufacture_lineEdit", "ABCDEFGHIJKLMNO"},
      {"SCSI_Vendor_lineEdit", "VENDOR-0"},
      {"SCSI_Product_lineEdit", "PRODUCT-01234567"}},
     {},
     {"MANUFACTURE = \"ABCDEFGHIJKLMNO\"", "SCSI_VENDOR = \"VENDOR-0\"",
      "SCSI_PRODUCT = \"PRODUCT-01234567\""}},
    {"EmptyOrInvalidIdsSaveAsZero",
     kFullCfg,
     false,
     [](QConfSettings &p) {
         set_field(p, "PID_lineEdit", QString());
         set_field(p, "VID_lineEdit", QStringLiteral("xyz"));
         // An edited ID is written as lower-case hex, so 1a2B becomes 0x1a2b.
         set_field(p, "bcdDevice_lineEdit", QStringLiteral("1a2B"));
         // This field is decimal, unlike the IDs: 30 is stored as 30.
         set_field(p, "Disk_IPS_lineEdit", QStringLiteral("30"));
     },
     {},
     {},
     {"PID = 0x0", "VID = 0x0", "BCDDEVICE = 0x1a2b", "DISK_IPS_THRES = 30"}},
    {"HexSerialTemplateKeptUnlessEdited",
     "SERIAL = \"BENCH+0x00ff\"\nPRODUCT = \"P\"\n",
     false,
     [](QConfSettings &p) { set_field(p, "Product_lineEdit", QStringLiteral("Q")); },
     {{"Serial_lineEdit", "BENCH00ff"}},
     {},
     {"SERIAL = \"BENCH+0x00ff\"", "PRODUCT = \"Q\""}},
    {"EditedSerialWritten",
     "SERIAL = \"BENCH+0x00ff\"\n",
     false,
     [](QConfSettings &p) { set_field(p, "Serial_lineEdit", QStringLiteral("NEW-1")); },
     {},
     {},
     {"SERIAL = \"NEW-1\""}},
    {"UnquotedSerialLeftAsItIs",
     "SERIAL = 12345\nVID = 0x1234\n",
     false,
     [](QConfSettings &p) { set_field(p, "Serial_lineEdit", QStringLiteral("999")); },
     {},
     {},
     {"SERIAL = 12345"}},
    {"BarcodeLoadKeepsTheTypedSerial",
     kFullCfg,
     true,
     {},
     {{"Serial_lineEdit", "typed"}},
     {},
     {"SERIAL = \"typed\""}},
    {"BarcodeSearchClearsAndSavesEmpty",
     kFullCfg,
     true,
     [](QConfSettings &p) { p.on_clear_serialNum(true); },
     {{"Serial_lineEdit", ""}},
     {},
     {"SERIAL = \"\""}},
    {"ClearOutsideBarcodeDoesNothing",
     kFullCfg,
     false,
     [](QConfSettings &p) { p.on_clear_serialNum(false); },
     {{"Serial_lineEdit", "PK27000001"}},
     {},
     {"SERIAL = \"PK27+000001\""}},
};

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(QConfSettings, PanelTable, ::testing::ValuesIn(kPanelCases),
                         [](const ::testing::TestParamInfo<PanelCase> &p) { return p.param.name; });

// A file that cannot be read disables nothing but the group box for an empty
// path, keeps the fields, and a save after it leaves the file untouched.
TEST(QConfSettingsLoad, FailedLoadKeepsFieldsAndWritesNothing)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.cfg"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kFullCfg);
    }
    QConfSettings panel;
    auto *group = panel.findChild<QGroupBox *>(QStringLiteral("PG_groupBox"));
    auto *manufacturer = panel.findChild<QLineEdit *>(QStringLiteral("Manufacture_lineEdit"));
    panel.qconfFile_cfg_changed(path, QString(), false);
    // This good load comes first so that the failed ones below have field texts and data they
    // could wrongly clear.
    ASSERT_EQ(panel.confData().VID, QStringLiteral("0001"));

    // An empty selection is no failed read: nothing is logged.
    testing::internal::CaptureStdout();
    panel.qconfFile_cfg_changed(QString(), QString(), false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(group->isEnabled());
    EXPECT_EQ(manufacturer->text(), QStringLiteral("Corvane"));
    EXPECT_EQ(panel.confData().VID, QStringLiteral("0001"));
    // If the save still relied on the earlier load, this edit would replace Corvane in the file.
    manufacturer->setText(QStringLiteral("Other"));
    panel.qconfFile_cfg_saved(path);
    EXPECT_EQ(read_all(path), std::string(kFullCfg));

    // GoogleTest allows one capture of stdout at a time, so the previous one had to be collected
    // before this starts.
    testing::internal::CaptureStdout();
    panel.qconfFile_cfg_changed(dir.filePath(QStringLiteral("missing.cfg")), QString(), false);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "GeneralParser Error: Open cfg file failed.\n");
    // A named file that is missing counts as a failed read: it is logged, and the group disabled
    // by the empty path is enabled again.
    EXPECT_TRUE(group->isEnabled());
    manufacturer->setText(QStringLiteral("Other"));
    panel.qconfFile_cfg_saved(path);
    EXPECT_EQ(read_all(path), std::string(kFullCfg));
}

// Another process moves the file's serial on between the load and the save:
// an untouched serial field keeps the file's serial (and shows it), an edited
// one is written as the operator typed it.
TEST(QConfSettingsSave, SerialMovedOnSinceTheLoad)
{
    const struct {
        const char *name;
        QString typed; // empty: the field is left as loaded
        std::string savedLine;
        QString shown;
    } cases[] = {
        {"Untouched", QString(), "SERIAL = \"PK27+000007\"", QStringLiteral("PK27000007")},
        {"Edited", QStringLiteral("PK27-0042"), "SERIAL = \"PK27-0042\"", QStringLiteral("PK27-0042")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("t.cfg"));
        auto write = [&path](const std::string &text) {
            QFile f(path);
            // ASSERT_TRUE returns from the lambda alone, so after a failed open the test body
            // still runs on.
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(text.data(), qint64(text.size()));
        };
        write(kFullCfg);
        QConfSettings panel;
        panel.qconfFile_cfg_changed(path, QString(), false);
        ASSERT_EQ(panel.serialLineEdit()->text(), QStringLiteral("PK27000001"));

        std::string moved = kFullCfg;
        const std::string from = "PK27+000001";
        // The replacement keeps the plus sign, so the file still holds a template and its shown
        // form is PK27000007.
        moved.replace(moved.find(from), from.size(), "PK27+000007");
        write(moved);
        if (!c.typed.isEmpty())
            panel.serialLineEdit()->setText(c.typed);
        // Editing another field gives the save something to write. The untouched case then proves
        // that storing the manufacturer does not put the serial back to 000001.
        set_field(panel, "Manufacture_lineEdit", QStringLiteral("Other"));

        QString error;
        ASSERT_TRUE(panel.qconfFile_cfg_saved(path, &error)) << error.toStdString();
        const std::string saved = read_all(path);
        EXPECT_NE(saved.find(c.savedLine + "\n"), std::string::npos) << saved;
        EXPECT_NE(saved.find("MANUFACTURE = \"Other\"\n"), std::string::npos) << saved;
        EXPECT_EQ(panel.serialLineEdit()->text(), c.shown);
        // The panel's data follows the field after the save and holds the shown form, without the
        // plus sign.
        EXPECT_EQ(panel.confData().serial, c.shown);
    }
}

// While a page step (here or in another process) holds the serial lock, the
// write-back does not touch the file and says why.
TEST(QConfSettingsSave, HeldSerialLockRefusesTheSave)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.cfg"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kFullCfg);
    }
    QConfSettings panel;
    panel.qconfFile_cfg_changed(path, QString(), false);
    set_field(panel, "Manufacture_lineEdit", QStringLiteral("Other"));

    // The wait time is shared by the whole process, so the old value is kept and put back for the
    // tests that follow.
    const int wait = SerialLock::waitMs();
    // This thread holds the lock itself and cannot release it during the save, so any waiting
    // would be in vain.
    SerialLock::setWaitMs(0);
    // A second lock object on the same configuration path shuts the panel out even within one
    // process.
    SerialLock held(path);
    ASSERT_TRUE(held.lock(0));
    QString error;
    EXPECT_FALSE(panel.qconfFile_cfg_saved(path, &error));
    EXPECT_TRUE(error.contains(held.path())) << error.toStdString();
    EXPECT_EQ(read_all(path), std::string(kFullCfg));
    held.unlock();
    SerialLock::setWaitMs(wait);

    // The refused save kept the edit in the panel, so the retry stores it without another load.
    ASSERT_TRUE(panel.qconfFile_cfg_saved(path, &error)) << error.toStdString();
    EXPECT_NE(read_all(path).find("MANUFACTURE = \"Other\"\n"), std::string::npos);
}

TEST(QConfSettingsLoad, CdromConfigurationBytes)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.cfg"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("VID = 0x1234\nCDROM_CFG = 01 02 03 04 05\n");
    // Closing flushes the text before the panel reads the file by path; the same QFile object is
    // opened again further down.
    f.close();
    QConfSettings panel;
    panel.qconfFile_cfg_changed(path, QString(), false);
    ASSERT_TRUE(panel.confData().has_cdrom_cfg);
    // The value is made of the second to fifth bytes, lowest first: 02 03 04 05 gives 0x05040302,
    // and the leading 01 is not part of it.
    EXPECT_EQ(panel.confData().cdrom_cfg_value(), 0x05040302u);

    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write("VID = 0x1234\n");
    f.close();
    // The same panel loads a file without the key, so the flag left by the first load has to be
    // reset.
    panel.qconfFile_cfg_changed(path, QString(), false);
    EXPECT_FALSE(panel.confData().has_cdrom_cfg);
}

// Bar-code mode: the serial field moves where the operator sees it and back,
// staying the field the panel clears and saves.
TEST(QConfSettingsBarcode, SerialFieldMovesAndIsRequired)
{
    QWidget area;
    auto *grid = new QGridLayout(&area);
    QConfSettings panel(&area);
    // With the panel hidden, the serial field can become visible only by moving out of it.
    panel.hide();
    // The pointer is used through the whole test, as the same widget is moved and not replaced by
    // a copy.
    QLineEdit *serial = panel.serialLineEdit();

    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.cfg"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(kFullCfg);
    f.close();
    // Bar-code mode switched on before any load: the empty field already
    // counts as missing.
    panel.serialLineEdit()->clear();
    panel.placeSerialField(grid, 3);
    EXPECT_TRUE(panel.serialMissing());
    panel.qconfFile_cfg_changed(path, QString(), true);
    // A widget is visible only when its ancestors are. Showing the area does not show the panel,
    // which was hidden explicitly.
    area.show();
    EXPECT_TRUE(serial->isVisible());
    EXPECT_EQ(serial->parentWidget(), &area);

    panel.on_clear_serialNum(true);
    EXPECT_TRUE(panel.serialMissing());
    serial->setText(QStringLiteral("SCAN-0042"));
    EXPECT_FALSE(panel.serialMissing());
    panel.qconfFile_cfg_saved(path);
    EXPECT_NE(read_all(path).find("SERIAL = \"SCAN-0042\"\n"), std::string::npos);

    // Switched off: the field goes back into the hidden panel and an empty
    // serial no longer stops a run, though the last load was in bar-code mode.
    panel.placeSerialField(nullptr, 0);
    EXPECT_FALSE(serial->isVisible());
    EXPECT_TRUE(panel.isAncestorOf(serial));
    serial->clear();
    EXPECT_FALSE(panel.serialMissing());
}

} // namespace
