/*
 * Checks how windowsettings::apply carries an ini file into a window's actions, file choices and
 * parameter panel, and how windowsettings::save carries them back. The fixture stands in for the
 * main window with plain actions and two callbacks that record or supply file paths. A test seeds
 * the ini file if it needs stored values, opens QToolSettings on it, calls apply and looks at the
 * widgets. The save test then changes some of them, calls save and reads the keys back.
 */
#include "app/engine/qtoolsettings.h"
#include "app/panels/qconfsettings.h"
#include "app/panels/windowsettings.h"

#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QTemporaryDir>
#include <QWidget>

#include <gtest/gtest.h>

#include <map>
#include <utility>
#include <vector>

namespace
{

// act() looks actions up by these object names and its result is dereferenced unchecked, so a name
// used in a test has to be listed here.
const char *const kActions[] = {
    "actionUpdate_Parallel", "actionUpdate_Serial",     "actionBinGD",
    "actionBinNM",           "actionStep_Fwupdate",     "actionStep_LED",
    "actionStep_PG",         "actionBurn_CDROM",        "actionStep_Disk",
    "actionWrite_MBR",       "actionStep_PreloadFiles", "actionSerial_inc",
    "actionSerial_barcode",  "actionWrite_UUID",        "actionDisconn_Force_USB2",
    "actionGen_csv",         "actionView_cfg",          "actionView_fwflash",
    "actionView_fwgolden",   "actionView_iso",          "actionView_img",
    "actionView_preload",    "actionView_ledbin"};

// The window in small: its checkable actions, the ISO and image View actions
// excluding each other, View slots that set the checked state, a file filter
// that remembers what it is handed, and the parameter panel.
class SettingsWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto *viewIsoImg = new QActionGroup(&window);
        // ExclusiveOptional allows at most one of the two to be checked but also neither, which
        // the first-start defaults need.
        viewIsoImg->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
        for (const char *name : kActions) {
            auto *a = new QAction(QString::fromLatin1(name), &window);
            a->setObjectName(QString::fromLatin1(name));
            a->setCheckable(true);
            if (a->objectName() == "actionView_iso" || a->objectName() == "actionView_img")
                viewIsoImg->addAction(a);
            if (a->objectName().startsWith("actionView_"))
                QObject::connect(a, &QAction::toggled, [this, a](bool on) {
                    // setChecked below emits toggled again when the state changes, and checking
                    // one of the ISO and image pair also unchecks the other. The flag drops these
                    // nested signals, so the list holds only the calls that came from outside.
                    if (inViewSlot) // the toggled signals of setChecked itself
                        return;
                    inViewSlot = true;
                    toggled.emplace_back(a->objectName(), on);
                    a->setChecked(on);
                    inViewSlot = false;
                });
        }
        // Keyed by kind, so a second hand-over replaces the first and handed.size() counts
        // distinct kinds.
        files.setSelectedFile = [this](FileType k, const QFileInfo &f) { handed[k] = f.filePath(); };
        // A kind the test has not set yields an empty path.
        files.selectedFilePath = [this](FileType k) { return selected[k]; };
    }
    QAction *act(const char *name) { return window.findChild<QAction *>(QString::fromLatin1(name)); }
    QVariant stored(const char *key) const { return QSettings(path, QSettings::IniFormat).value(key); }

    QTemporaryDir dir;
    // Initialised from dir, so it has to be declared after it.
    QString path = dir.filePath(QStringLiteral("mptool.ini"));
    QWidget window;
    // Declared after window so that it is destroyed first; a parent widget deletes the children it
    // still has, and this one is a member, not a heap object.
    QConfSettings panel{&window};
    windowsettings::FileSelection files;
    std::vector<std::pair<QString, bool>> toggled;
    bool inViewSlot = false;
    std::map<FileType, QString> handed;
    std::map<FileType, QString> selected;
};

TEST_F(SettingsWindow, FirstStartAppliesTheDefaults)
{
    QToolSettings settings(path);
    // Moves the box off the expected value, so the GPT checked below has to come from apply.
    panel.partition_comboBox->setCurrentText(QStringLiteral("MBR"));
    windowsettings::apply(settings, &window, files, &panel);

    for (const char *on : {"actionUpdate_Parallel", "actionBinGD", "actionStep_Fwupdate", "actionStep_PG",
                           "actionSerial_inc", "actionView_fwflash"})
        EXPECT_TRUE(act(on)->isChecked()) << on;
    for (const char *off : {"actionUpdate_Serial", "actionBinNM", "actionStep_LED", "actionBurn_CDROM",
                            "actionSerial_barcode", "actionGen_csv", "actionView_cfg"})
        EXPECT_FALSE(act(off)->isChecked()) << off;
    // Six of the seven entries are false for actions that were never checked. setChecked(false)
    // would emit nothing for those, so the list shows that each View slot is run even when its
    // state stays the same.
    const std::vector<std::pair<QString, bool>> order = {
        {"actionView_cfg", false},   {"actionView_fwflash", true}, {"actionView_fwgolden", false},
        {"actionView_iso", false},   {"actionView_img", false},    {"actionView_preload", false},
        {"actionView_ledbin", false}};
    EXPECT_EQ(toggled, order);
    EXPECT_EQ(handed.size(), 7u);
    for (const auto &[kind, file] : handed)
        EXPECT_TRUE(file.isEmpty()) << int(kind);
    EXPECT_EQ(panel.partition_comboBox->currentText(), QStringLiteral("GPT"));
    EXPECT_EQ(panel.format_comboBox->currentText(), QStringLiteral("exFAT"));
    EXPECT_EQ(panel.volume_name_lineEdit->text(), QStringLiteral("My USB"));
}

TEST_F(SettingsWindow, ImageRowWinsOverIsoAtStartUp)
{
    {
        // The inner scope destroys this QSettings, which writes its values out, before
        // QToolSettings opens the file.
        QSettings s(path, QSettings::IniFormat);
        s.setValue("TsVerion", 1);
        s.setValue("ViewSettings", 0x30);
    }
    QToolSettings settings(path);
    windowsettings::apply(settings, &window, files, &panel);
    EXPECT_FALSE(act("actionView_iso")->isChecked());
    EXPECT_TRUE(act("actionView_img")->isChecked());
}

TEST_F(SettingsWindow, SaveKeepsForeignBitsAndTakesTheWindowsState)
{
    {
        QSettings s(path, QSettings::IniFormat);
        s.setValue("TsVerion", 1);
        // Bit 20 belongs to no action the test touches and has to come through save unchanged.
        s.setValue("UpdateSettings", (1u << 20) | 0x503u);
        s.setValue("PGSettings", 0x100u);
        s.setValue("CfgSel", "configure/old.cfg");
    }
    QToolSettings settings(path);
    windowsettings::apply(settings, &window, files, &panel);
    EXPECT_EQ(handed[FileType::Cfg], QStringLiteral("configure/old.cfg"));

    act("actionStep_LED")->setChecked(true);
    act("actionStep_PG")->setChecked(false);
    act("actionGen_csv")->setChecked(true);
    // handed and selected are separate maps, so the path apply handed over does not come back by
    // itself; save sees only what is set here.
    selected[FileType::Cfg] = QStringLiteral("configure/new.cfg");
    selected[FileType::Led] = QStringLiteral("led/a.bin");
    panel.format_comboBox->setCurrentText(QStringLiteral("NTFS"));
    panel.volume_name_lineEdit->setText(QStringLiteral("Line 3"));
    windowsettings::save(settings, &window, files, &panel);

    // From 0x503, checking actionStep_LED adds 0x200 and unchecking actionStep_PG removes 0x400,
    // which leaves 0x303 with bit 20 still set.
    EXPECT_EQ(stored("UpdateSettings").toUInt(), (1u << 20) | 0x303u);
    EXPECT_EQ(stored("PGSettings").toUInt(), 0x101u);
    EXPECT_EQ(stored("CSV").toUInt(), 1u);
    // The file had version 1 and no ViewSettings key, and no View action ended up checked, unlike
    // a first start, which turns actionView_fwflash on.
    EXPECT_EQ(stored("ViewSettings").toUInt(), 0u);
    EXPECT_EQ(stored("CfgSel").toString(), QStringLiteral("configure/new.cfg"));
    EXPECT_EQ(stored("LedSel").toString(), QStringLiteral("led/a.bin"));
    EXPECT_EQ(stored("FwFlashBinSel").toString(), QString());
    EXPECT_EQ(stored("DiskFormat").toString(), QStringLiteral("NTFS"));
    EXPECT_EQ(stored("DiskVolLabel").toString(), QStringLiteral("Line 3"));
}

TEST_F(SettingsWindow, VersionZeroResetsEverythingTheWindowGets)
{
    {
        QSettings s(path, QSettings::IniFormat);
        // Version 0 makes apply ignore the other stored values. They are chosen to differ from the
        // defaults, so one that leaked through would show.
        s.setValue("TsVerion", 0);
        s.setValue("UpdateSettings", 0xFFFFu);
        s.setValue("ViewSettings", 0x7Fu);
        s.setValue("CfgSel", "configure/old.cfg");
        s.setValue("DiskFormat", "NTFS");
    }
    QToolSettings settings(path);
    windowsettings::apply(settings, &window, files, &panel);
    EXPECT_TRUE(handed[FileType::Cfg].isEmpty());
    EXPECT_FALSE(act("actionStep_LED")->isChecked());
    EXPECT_FALSE(act("actionView_cfg")->isChecked());
    // Checked here, so the reset goes to the first-start defaults and not to everything off.
    EXPECT_TRUE(act("actionView_fwflash")->isChecked());
    EXPECT_EQ(panel.format_comboBox->currentText(), QStringLiteral("exFAT"));
}

} // namespace
