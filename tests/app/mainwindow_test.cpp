// The main window on the simulated line: its form after start-up, the View
// rules, the device selection, the parameter check, the controls around a
// run, and whole updates started with F6.
#include "app/engine/seriallock.h"
#include "app/panels/qconfsettings.h"
#include "app/qdirfilter.h"
#include "tests/app/windowfixture.h"

#include <QActionGroup>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QSettings>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

#include <chrono>
#include <future>
#include <thread>

using namespace wintest;

namespace
{

// Holds the window's save queue busy until opened, at the latest when the
// gate goes (before the window does, whose end waits for the queue).
class QueueGate
{
public:
    explicit QueueGate(SaveQueue &queue)
    {
        queue.post([opened = m_open.get_future().share()] { opened.wait(); });
    }
    ~QueueGate() { open(); }
    void open()
    {
        if (!m_opened)
            m_open.set_value();
        m_opened = true;
    }

private:
    std::promise<void> m_open;
    bool m_opened = false;
};

QVariant statistic(const char *key)
{
    return QSettings(QStringLiteral("APP_NAME.ini"), QSettings::IniFormat)
        .value(QStringLiteral("MP_STATISTIC/") + QLatin1String(key));
}

struct ActionCase {
    const char *name;
    const char *text;
    bool checkable;
    bool checked;
    bool visible;
};

// After start-up on a new settings file: the form's defaults, changed by the
// settings' defaults and the constructor.
const ActionCase kActions[] = {
    {"actionUpdate_Serial", "Update Serial", true, false, false},
    {"actionUpdate_Parallel", "Update Parallel", true, true, false},
    {"actionBinNM", "Normal Binary", true, false, false},
    {"actionBinGD", "Golden Binary", true, true, false},
    {"actionStep_Fwupdate", "Firmware Update", true, true, true},
    {"actionStep_PG", "PG", true, true, true},
    {"actionStep_LED", "LED", true, false, false},
    {"actionBurn_CDROM", "Burn CDROM", true, false, false},
    {"actionStep_Disk", "Disk Format", true, false, true},
    {"actionWrite_MBR", "Write MBR", true, false, false},
    {"actionStep_PreloadFiles", "Preload Files", true, false, false},
    {"actionSerial_inc", "Increment Serial", true, true, true},
    {"actionSerial_barcode", "Input from Barcode", true, false, true},
    {"actionWrite_UUID", "Write Efuse UUID", true, false, true},
    {"actionDisconn_Force_USB2", "Disconnect Force USB2.0", true, false, false},
    {"actionView_cfg", "Configure", true, false, true},
    {"actionView_fwflash", "Firmware Flash", true, true, true},
    {"actionView_fwgolden", "Firmware Golden", true, false, true},
    {"actionView_ledbin", "LED Bin", true, false, true},
    {"actionView_iso", "ISO", true, false, true},
    {"actionView_img", "Image", true, false, true},
    {"actionView_preload", "Preload File", true, false, true},
    {"actionDevice_Inf", "Show Device Info", false, false, true},
    {"actionMP_Analyse", "Start MP Statistic", true, false, true},
    {"actionGen_csv", "Generate .csv log", true, false, true},
    {"actionUI_Lock", "UI Lock", true, false, true},
    {"actionEdit_UILock_Password", "Set UI Password", false, false, true}, // no password stored
    {"actionUpdate", "Update Device", false, false, true},
};

TEST_F(WindowTest, StartUpGivesTheFormItsDefaults)
{
    open(line({"model=12 firmware=current"}));
    EXPECT_EQ(window().windowTitle(), "Pelqa K27 M.2 SSD Enclosure Tool       ");
    // The design size at least, and room for what the font needs.
    EXPECT_GE(window().width(), 470);
    EXPECT_GE(window().height(), 290);
    EXPECT_GE(window().width(), window().minimumSizeHint().width());
    EXPECT_GE(window().height(), window().minimumSizeHint().height());
    for (const ActionCase &c : kActions) {
        auto *a = window().findChild<QAction *>(c.name);
        ASSERT_TRUE(a) << c.name;
        EXPECT_EQ(a->text(), c.text) << c.name;
        EXPECT_EQ(a->isCheckable(), c.checkable) << c.name;
        EXPECT_EQ(a->isChecked(), c.checked) << c.name;
        EXPECT_EQ(a->isVisible(), c.visible) << c.name;
    }
    for (QAction *sep : {ui()->actionUpdate_Mode, ui()->actionUpdate_From, ui()->actionUpdate_Steps})
        EXPECT_TRUE(sep->isSeparator()) << sep->objectName().toStdString();
    EXPECT_FALSE(ui()->actionView_fwflash->isEnabled());
    EXPECT_EQ(ui()->actionUpdate->shortcut(), QKeySequence("F6"));
    EXPECT_EQ(ui()->actionUpdate->toolTip(), "Update Device (F6)");
    EXPECT_EQ(ui()->actionUI_Lock->shortcut(), QKeySequence("Shift+L"));
    EXPECT_EQ(ui()->device_search_toolButton->shortcut(), QKeySequence("F5"));
    EXPECT_EQ(ui()->GroupUpdateMode->exclusionPolicy(), QActionGroup::ExclusionPolicy::Exclusive);
    EXPECT_EQ(ui()->GroupDoIsoImg->exclusionPolicy(), QActionGroup::ExclusionPolicy::ExclusiveOptional);
    EXPECT_EQ(ui()->GroupViewIsoImg->exclusionPolicy(), QActionGroup::ExclusionPolicy::ExclusiveOptional);

    // Only "Settings" and "View" are on the menu bar.
    QStringList shown;
    for (QAction *a : ui()->menuBar->actions())
        if (a->isVisible())
            shown << a->text();
    EXPECT_EQ(shown, (QStringList{"Settings", "View"}));

    // The tool bar: Update, the spacer, the built-in logo at its own size.
    ASSERT_EQ(ui()->toolBar->actions().size(), 3);
    EXPECT_EQ(ui()->toolBar->actions().first(), ui()->actionUpdate);
    EXPECT_EQ(window().logoLabel()->pixmap(Qt::ReturnByValue).size(),
              QPixmap(":/icon_src/Corvane70.png").size());
    EXPECT_TRUE(window().styleSheet().contains("#centralWidget"));

    // The new settings file holds the defaults.
    QSettings ini(QToolSettings::settingsFileName(QCoreApplication::applicationFilePath()),
                  QSettings::IniFormat);
    EXPECT_EQ(ini.value("UpdateSettings").toUInt(), 1283u);
    EXPECT_EQ(ini.value("ViewSettings").toUInt(), 2u);
}

TEST_F(WindowTest, ALogoFileInTheWorkingDirectoryIsScaledTo40PixelsHigh)
{
    QImage logo(300, 100, QImage::Format_RGB32);
    logo.fill(Qt::blue);
    ASSERT_TRUE(logo.save("Logo.png"));
    open(line({"model=12 firmware=current"}));
    EXPECT_EQ(window().logoLabel()->pixmap(Qt::ReturnByValue).size(), QSize(120, 40));
    EXPECT_EQ(window().logoLabel()->styleSheet(), "padding:25px 5px 5px 0px");
}

TEST_F(WindowTest, ViewRulesKeepRowsAndStepsInStep)
{
    open(line({"model=12 firmware=current"}));
    // ISO, then Image: the ISO row and its step go, the image step appears.
    ui()->actionView_iso->trigger();
    ui()->actionBurn_CDROM->setChecked(true);
    EXPECT_FALSE(ui()->iso_sel_comboBox->isHidden());
    ui()->actionView_img->trigger();
    EXPECT_TRUE(ui()->iso_sel_comboBox->isHidden());
    EXPECT_TRUE(ui()->iso_label->isHidden());
    EXPECT_FALSE(ui()->img_sel_comboBox->isHidden());
    EXPECT_FALSE(ui()->actionBurn_CDROM->isVisible());
    EXPECT_FALSE(ui()->actionBurn_CDROM->isChecked());
    EXPECT_TRUE(ui()->actionWrite_MBR->isVisible());
    ui()->actionWrite_MBR->setChecked(true);
    ui()->actionView_img->trigger();
    EXPECT_TRUE(ui()->img_sel_comboBox->isHidden());
    EXPECT_FALSE(ui()->actionWrite_MBR->isChecked());

    // LED: hiding the row hides the step but keeps it checked.
    ui()->actionView_ledbin->trigger();
    ui()->actionStep_LED->setChecked(true);
    ui()->actionView_ledbin->trigger();
    EXPECT_TRUE(ui()->ledbin_comboBox->isHidden());
    EXPECT_FALSE(ui()->actionStep_LED->isVisible());
    EXPECT_TRUE(ui()->actionStep_LED->isChecked());
}

TEST_F(WindowTest, StoredViewBitsIsoAndImageEndWithTheImageRow)
{
    {
        QSettings ini(QToolSettings::settingsFileName(QCoreApplication::applicationFilePath()),
                      QSettings::IniFormat);
        ini.setValue("TsVerion", 1);
        ini.setValue("UpdateSettings", 1283 | (1 << 11));
        ini.setValue("ViewSettings", 0x32);
    }
    open(line({"model=12 firmware=current"}));
    EXPECT_FALSE(ui()->actionView_iso->isChecked());
    EXPECT_TRUE(ui()->actionView_img->isChecked());
    EXPECT_TRUE(ui()->iso_sel_comboBox->isHidden());
    EXPECT_FALSE(ui()->img_sel_comboBox->isHidden());
    EXPECT_FALSE(ui()->actionBurn_CDROM->isChecked());
}

struct SelectionCase {
    const char *name;
    std::vector<std::string> enclosures;
    bool allDevices;
    std::vector<int> selected; // list positions of the selection
};

class DeviceSelection : public WindowTest, public ::testing::WithParamInterface<SelectionCase>
{
};

TEST_P(DeviceSelection, AllDevicesHoldsTheFirstDevicesModel)
{
    open(line(GetParam().enclosures));
    QComboBox *box = ui()->device_select_comboBox;
    const int devices = static_cast<int>(GetParam().enclosures.size());
    EXPECT_EQ(box->count(), devices + (GetParam().allDevices ? 1 : 0));
    EXPECT_EQ(box->itemText(0) == "All Devices", GetParam().allDevices);
    EXPECT_EQ(box->currentIndex(), 0);
    std::vector<int> got;
    for (Dlist::DEVICE_INF *d : window().currentSelection())
        got.push_back(static_cast<int>(d - window().currentDeviceList()->devices.data()));
    EXPECT_EQ(got, GetParam().selected);
    EXPECT_EQ(model()->rowCount(), devices);
}

INSTANTIATE_TEST_SUITE_P(
    Window, DeviceSelection,
    ::testing::Values(
        SelectionCase{"one", {"model=12 firmware=current"}, false, {0}},
        SelectionCase{"three_of_one_model",
                      {"model=12 firmware=current", "model=12 firmware=old", "model=12 firmware=current"},
                      true,
                      {0, 1, 2}},
        SelectionCase{"mixed_models",
                      {"model=12 firmware=current", "model=19 firmware=current", "model=12 firmware=current"},
                      true,
                      {0, 2}}),
    [](const ::testing::TestParamInfo<SelectionCase> &p) { return std::string(p.param.name); });

TEST_F(WindowTest, NoDeviceSaysSoAndRefusesTheRunWithoutTouchingTheSettings)
{
    open("profile fast\ncontroller root0 ports 2\n");
    EXPECT_EQ(window().statusBar()->currentMessage(), "Device not found.");
    EXPECT_TRUE(window().currentSelection().empty());
    // The file rows are filled for the empty model all the same.
    EXPECT_EQ(ui()->bin_normal_comboBox->currentText(), "normal.bin");

    const QString ini = QToolSettings::settingsFileName(QCoreApplication::applicationFilePath());
    QFile before(ini);
    ASSERT_TRUE(before.open(QIODevice::ReadOnly));
    const QByteArray content = before.readAll();
    ui()->actionStep_LED->setChecked(true); // would be saved by a check that got further
    QSignalSpy started(&window(), &MainWindow::start_update);
    ui()->actionUpdate->trigger();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, panels::MsgKind::Fail);
    EXPECT_EQ(messages[0].text, "No device to update_start.");
    EXPECT_EQ(started.count(), 0);
    QFile after(ini);
    ASSERT_TRUE(after.open(QIODevice::ReadOnly));
    EXPECT_EQ(after.readAll(), content);
}

struct CheckCase {
    const char *name;
    std::vector<const char *> steps;   // actions checked (every other step off)
    std::vector<const char *> views;   // View actions checked
    std::vector<const char *> emptied; // combo boxes emptied
    const char *message;               // null: the check passes
    const char *focus;
};

void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

void PrintTo(const SelectionCase &c, std::ostream *os)
{
    *os << c.name;
}

class ParameterCheck : public WindowTest, public ::testing::WithParamInterface<CheckCase>
{
};

TEST_P(ParameterCheck, FirstMissingFileStopsTheRun)
{
    open(line({"model=12 firmware=current"}));
    const CheckCase &c = GetParam();
    for (QAction *a :
         {ui()->actionStep_Fwupdate, ui()->actionStep_LED, ui()->actionStep_PG, ui()->actionBurn_CDROM,
          ui()->actionStep_Disk, ui()->actionWrite_MBR, ui()->actionStep_PreloadFiles})
        a->setChecked(false);
    for (const char *v : c.views)
        window().findChild<QAction *>(v)->setChecked(true);
    for (const char *s : c.steps)
        window().findChild<QAction *>(s)->setChecked(true);
    for (const char *b : c.emptied)
        window().findChild<QComboBox *>(b)->clear();
    ui()->device_select_comboBox->setFocus();

    QSignalSpy saved(&window(), &MainWindow::cfg_saved);
    const bool ok = window().update_parameter_check(window().currentSelection());
    if (!c.message) {
        EXPECT_TRUE(ok);
        EXPECT_TRUE(messages.empty());
        return;
    }
    EXPECT_FALSE(ok);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, panels::MsgKind::Warning);
    EXPECT_EQ(messages[0].text, c.message);
    ASSERT_TRUE(window().focusWidget());
    EXPECT_EQ(window().focusWidget()->objectName(), c.focus);
    EXPECT_EQ(saved.count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Window, ParameterCheck,
    ::testing::Values(
        CheckCase{"firmware",
                  {"actionStep_Fwupdate"},
                  {},
                  {"bin_normal_comboBox"},
                  "No firmware bin file.",
                  "bin_normal_comboBox"},
        CheckCase{"firmware_before_led",
                  {"actionStep_Fwupdate", "actionStep_LED"},
                  {"actionView_ledbin"},
                  {"bin_normal_comboBox", "ledbin_comboBox"},
                  "No firmware bin file.",
                  "bin_normal_comboBox"},
        // The LED row is hidden: its combo box cannot take the focus.
        CheckCase{"led_row_hidden",
                  {"actionStep_LED"},
                  {},
                  {"ledbin_comboBox"},
                  "No LED binary file.",
                  "device_select_comboBox"},
        CheckCase{"iso",
                  {"actionBurn_CDROM"},
                  {"actionView_iso"},
                  {"iso_sel_comboBox"},
                  "No iso file to burn.",
                  "iso_sel_comboBox"},
        CheckCase{"image",
                  {"actionWrite_MBR"},
                  {"actionView_img"},
                  {"img_sel_comboBox"},
                  "No image file to write.",
                  "img_sel_comboBox"},
        CheckCase{"preload",
                  {"actionStep_PreloadFiles"},
                  {"actionView_preload"},
                  {"preload_file_comboBox"},
                  "No preload folder is selected.",
                  "preload_file_comboBox"},
        CheckCase{"golden_not_required", {"actionStep_Fwupdate"}, {}, {"bin_golden_comboBox"}, nullptr, ""},
        CheckCase{"no_configuration_no_save", {"actionStep_PG"}, {}, {"cfg_comboBox"}, nullptr, ""},
        CheckCase{
            "nothing_needed", {"actionStep_Disk"}, {}, {"bin_normal_comboBox", "cfg_comboBox"}, nullptr, ""}),
    [](const ::testing::TestParamInfo<CheckCase> &p) { return std::string(p.param.name); });

// The panel's values go into the configuration file before the run reads
// it (the page step encodes the page from the file), though the save waits
// in the save queue: the run starts from the save's answer. While the queue
// is busy the controls are off and no run starts.
TEST_F(WindowTest, ConfigurationIsSavedBeforeARunThatWritesThePage)
{
    open(line({"model=12 firmware=current"}));
    ui()->actionStep_Fwupdate->setChecked(false);
    ui()->actionSerial_inc->setChecked(false);
    ASSERT_TRUE(ui()->actionStep_PG->isChecked());
    ASSERT_EQ(ui()->cfg_comboBox->currentText(), "k27_default.cfg");
    window().parameterPanel()->serialLineEdit()->setText("PK27-0077");
    QSignalSpy saved(&window(), &MainWindow::cfg_saved);
    QSignalSpy started(&window(), &MainWindow::start_update);
    bool finished = false;
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_finished, &window(),
                     [&finished] { finished = true; });

    QueueGate gate(window().saves());
    window().activateWindow();
    QTest::keyClick(&window(), Qt::Key_F6);
    EXPECT_FALSE(ui()->actionUpdate->isEnabled());
    EXPECT_FALSE(ui()->device_search_toolButton->isEnabled());
    for (int i = 0; i < 20; ++i)
        QCoreApplication::processEvents();
    EXPECT_EQ(started.count(), 0);
    EXPECT_EQ(saved.count(), 0);
    gate.open();

    ASSERT_TRUE(spin_until([&] { return finished; }, 120000)) << "the run did not end";
    EXPECT_TRUE(messages.empty());
    ASSERT_EQ(saved.count(), 1);
    EXPECT_EQ(saved.at(0).at(0).toString(), "configure/k27_default.cfg");
    EXPECT_EQ(cell(0, 2), "PASS");
    const QString report = window().controller()->Dump_Device_Inf(window().currentSelection());
    EXPECT_TRUE(report.contains("SERIAL : \"PK27-0077\"")) << report.toStdString();
    // The run data comes from the settings the start has just saved.
    QSettings ini(QToolSettings::settingsFileName(QCoreApplication::applicationFilePath()),
                  QSettings::IniFormat);
    EXPECT_EQ(ini.value("FwFlashBinSel").toString(), "normal.bin");
    EXPECT_EQ(ini.value("FwGoldenBinSel").toString(), "gdfw/golden.bin");
    EXPECT_EQ(ini.value("UpdateSettings").toUInt() & tsbits::Step_Fwupdate, 0u);
}

// A configuration file the save cannot lock (a page step of another
// process holds it) stops the start once the save's answer is in: the
// warning, the focus on the file row, the controls back, no run, and the
// file as it was.
TEST_F(WindowTest, AConfigurationFileTheSaveCannotLockStopsTheStart)
{
    open(line({"model=12 firmware=current"}));
    ASSERT_TRUE(ui()->actionStep_PG->isChecked());
    ui()->actionView_cfg->setChecked(true); // the row that takes the focus
    const QString path = "configure/k27_default.cfg";
    QFile cfg(path);
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    const QByteArray before = cfg.readAll();
    cfg.close();
    const int wait = SerialLock::waitMs();
    SerialLock::setWaitMs(0);
    SerialLock held(path);
    ASSERT_TRUE(held.lock(0));
    QSignalSpy started(&window(), &MainWindow::start_update);
    window().activateWindow();
    QTest::keyClick(&window(), Qt::Key_F6);
    const bool answered = spin_until([&] { return !messages.empty(); }, 10000);
    held.unlock();
    SerialLock::setWaitMs(wait);
    ASSERT_TRUE(answered);
    EXPECT_EQ(messages[0].kind, panels::MsgKind::Warning);
    EXPECT_TRUE(messages[0].text.contains(held.path())) << messages[0].text.toStdString();
    ASSERT_TRUE(window().focusWidget());
    EXPECT_EQ(window().focusWidget()->objectName(), "cfg_comboBox");
    EXPECT_TRUE(ui()->actionUpdate->isEnabled());
    EXPECT_TRUE(ui()->device_search_toolButton->isEnabled());
    EXPECT_EQ(started.count(), 0);
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    EXPECT_EQ(cfg.readAll(), before);
}

// F6 through the real window on three enclosures of one model in different
// states: every row ends PASS with the new firmware version, and the
// controls are locked from the controller's start report until 100 ms after
// its end report.
TEST_F(WindowTest, F6UpdatesEveryDeviceAndLocksTheControlsMeanwhile)
{
    // Every configuration file read of the start-up and the run succeeds:
    // a list still being filled is no file to read.
    testing::internal::CaptureStdout();
    open(line({"model=12 firmware=current", "model=12 firmware=old", "model=12 firmware=golden"}));
    ASSERT_EQ(ui()->device_select_comboBox->currentText(), "All Devices");
    ASSERT_EQ(ui()->bin_normal_comboBox->currentText(), "normal.bin");
    ASSERT_EQ(ui()->bin_golden_comboBox->currentText(), "golden.bin");
    EXPECT_TRUE(window().enumerator()->autoSearch());
    EXPECT_FALSE(window().Button_isLocked());

    struct Seen {
        bool updateEnabled, searchEnabled, autoSearch, watching;
    };
    std::vector<Seen> atStart, atEnd;
    auto look = [this] {
        return Seen{ui()->actionUpdate->isEnabled(), ui()->device_search_toolButton->isEnabled(),
                    window().enumerator()->autoSearch(), window().fileFilter()->watching()};
    };
    // Connected after the window's own slots, so these see their effect.
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_started, &window(),
                     [&] { atStart.push_back(look()); });
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_finished, &window(),
                     [&] { atEnd.push_back(look()); });

    ui()->actionMP_Analyse->trigger(); // the statistics count the run
    EXPECT_EQ(ui()->actionMP_Analyse->text(), "Stop MP Statistic");
    EXPECT_TRUE(window().statistics().isVisible());

    window().activateWindow();
    QTest::keyClick(&window(), Qt::Key_F6);
    ASSERT_TRUE(spin_until([&] { return !atEnd.empty(); }, 120000)) << "the run did not end";
    ASSERT_EQ(atStart.size(), 1u);
    EXPECT_FALSE(atStart[0].updateEnabled);
    EXPECT_FALSE(atStart[0].searchEnabled);
    EXPECT_FALSE(atStart[0].autoSearch);
    EXPECT_FALSE(atStart[0].watching);
    EXPECT_FALSE(atEnd[0].updateEnabled);
    EXPECT_FALSE(atEnd[0].searchEnabled);
    EXPECT_TRUE(atEnd[0].watching);
    EXPECT_TRUE(messages.empty());

    ASSERT_TRUE(spin_until([&] { return ui()->actionUpdate->isEnabled(); }, 5000));
    EXPECT_TRUE(ui()->device_search_toolButton->isEnabled());
    EXPECT_TRUE(window().enumerator()->autoSearch());
    ASSERT_EQ(model()->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(cell(row, 2), "PASS") << row;
        EXPECT_EQ(cell(row, 3), "2.5.1") << row;
        QStandardItem *progress = model()->item(row, 1);
        EXPECT_GT(progress->data(Qt::UserRole + 1).toInt(), 0) << row;
        EXPECT_EQ(progress->data(Qt::UserRole).toInt(), progress->data(Qt::UserRole + 1).toInt()) << row;
    }
    EXPECT_EQ(window().statistics().total(), 3u);
    EXPECT_EQ(window().statistics().passed(), 3u);
    // The store follows the counts behind them, and ends with the run's.
    window().saves().flush();
    EXPECT_EQ(statistic("Total").toUInt(), 3u);
    EXPECT_EQ(statistic("Pass").toUInt(), 3u);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("GeneralParser Error"), std::string::npos) << out;
}

// A results store that cannot be written (a folder in its place): each
// device's row says that its result is not recorded, with the reason as
// its tooltip, and keeps its outcome.
TEST_F(WindowTest, ResultTheStoreCannotKeepShowsInTheDeviceRow)
{
    ASSERT_TRUE(QDir().mkdir("mptool-results.sqlite"));
    open(line({"model=12 firmware=current", "model=12 firmware=old"}));
    bool ended = false;
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_finished, &window(), [&] { ended = true; });
    window().activateWindow();
    QTest::keyClick(&window(), Qt::Key_F6);
    ASSERT_TRUE(spin_until([&] { return ended; }, 120000)) << "the run did not end";
    QCoreApplication::processEvents();
    ASSERT_EQ(model()->rowCount(), 2);
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(cell(row, 2), QString::fromUtf8("PASS · NO RECORD")) << row;
        const QString tip = model()->item(row, 2)->data(Qt::ToolTipRole).toString();
        EXPECT_TRUE(tip.contains(QDir::current().absoluteFilePath("mptool-results.sqlite"))) << tip.toStdString();
    }
}

// Bar-code mode: after a search the serial field waits empty in the file
// area; F6 is refused with the focus on it and the configuration file left
// alone, and the serial scanned into it is the one the enclosure receives.
TEST_F(WindowTest, BarcodeModeRefusesAnEmptySerialAndWritesTheScannedOne)
{
    open(line({"model=12 firmware=current"}));
    ui()->actionStep_Fwupdate->setChecked(false);
    ui()->actionSerial_inc->setChecked(false);
    ASSERT_TRUE(ui()->actionStep_PG->isChecked());
    ui()->actionSerial_barcode->trigger();
    ASSERT_TRUE(ui()->actionSerial_barcode->isChecked());
    ui()->device_search_toolButton->click();
    ASSERT_TRUE(spin_until([this] { return idle(); }));
    QLineEdit *serial = window().parameterPanel()->serialLineEdit();
    ASSERT_TRUE(serial->isVisible());
    EXPECT_TRUE(serial->text().isEmpty());

    QFile cfg("configure/k27_default.cfg");
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    const QByteArray before = cfg.readAll();
    cfg.close();

    bool finished = false;
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_finished, &window(),
                     [&finished] { finished = true; });
    window().activateWindow();
    QTest::keyClick(&window(), Qt::Key_F6);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, panels::MsgKind::Warning);
    EXPECT_EQ(messages[0].text, "No serial number.");
    ASSERT_TRUE(window().focusWidget());
    EXPECT_EQ(window().focusWidget()->objectName(), "Serial_lineEdit");
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    EXPECT_EQ(cfg.readAll(), before);
    cfg.close();
    QCoreApplication::processEvents();
    EXPECT_FALSE(finished);

    messages.clear();
    QTest::keyClicks(serial, "PK27-0042");
    window().activateWindow();
    QTest::keyClick(&window(), Qt::Key_F6);
    ASSERT_TRUE(spin_until([&] { return finished; }, 120000)) << "the run did not end";
    EXPECT_TRUE(messages.empty());
    ASSERT_TRUE(spin_until([&] { return ui()->actionUpdate->isEnabled(); }, 5000));
    EXPECT_EQ(cell(0, 2), "PASS");
    const QString report = window().controller()->Dump_Device_Inf(window().currentSelection());
    EXPECT_TRUE(report.contains("SERIAL : \"PK27-0042\"")) << report.toStdString();
}

// Another process (a command-line run on the same working directory) moves
// the configuration file's serial on after the window loaded it: F6 must not
// put the older serial back, or the next enclosure gets a serial already
// handed out. The run continues from the file's serial.
TEST_F(WindowTest, RunKeepsTheSerialAnotherProcessWrote)
{
    open(line({"model=12 firmware=current"}));
    ui()->actionStep_Fwupdate->setChecked(false);
    ASSERT_TRUE(ui()->actionStep_PG->isChecked());
    ASSERT_TRUE(ui()->actionSerial_inc->isChecked());
    ASSERT_EQ(window().parameterPanel()->serialLineEdit()->text(), "PK27000001");

    const QString path = "configure/k27_default.cfg";
    QFile cfg(path);
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    QByteArray text = cfg.readAll();
    cfg.close();
    ASSERT_TRUE(text.contains("SERIAL = \"PK27+000001\""));
    text.replace("PK27+000001", "PK27+000041");
    ASSERT_TRUE(cfg.open(QIODevice::WriteOnly | QIODevice::Truncate));
    cfg.write(text);
    cfg.close();

    bool finished = false;
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_finished, &window(),
                     [&finished] { finished = true; });
    window().activateWindow();
    QTest::keyClick(&window(), Qt::Key_F6);
    ASSERT_TRUE(spin_until([&] { return finished; }, 120000)) << "the run did not end";
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(cell(0, 2), "PASS");
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    const QByteArray after = cfg.readAll();
    EXPECT_TRUE(after.contains("SERIAL = \"PK27+000042\"")) << after.toStdString();
    const QString report = window().controller()->Dump_Device_Inf(window().currentSelection());
    EXPECT_TRUE(report.contains("SERIAL : \"PK27000042\"")) << report.toStdString();
}

// The device report is built off the GUI thread; until it is in, no search
// may replace the records it reads.
TEST_F(WindowTest, DeviceReportHoldsOffSearchesUntilItIsIn)
{
    open(line({"model=12 firmware=current", "model=12 firmware=old"}));
    // After a run the records' names come from the arrivals, without the
    // row's number; the report's sections keep the rows' labels.
    const QString labels[] = {cell(0, 0), cell(1, 0)};
    ASSERT_TRUE(labels[1].endsWith(" #1")) << labels[1].toStdString();
    for (Dlist::DEVICE_INF &d : window().currentDeviceList()->devices)
        d.setUserData(Dlist::RoleDeviceName, d.userData(Dlist::RoleDeviceName).substr(0, 7));
    bool ready = false;
    QObject::connect(&window().dumpWindow(), &dump::report_ready, &window(), [&] {
        ready = true;
        EXPECT_TRUE(
            ui()->device_search_toolButton->isEnabled()); // released by the window's own handler first
    });
    ui()->actionDevice_Inf->trigger();
    EXPECT_FALSE(ui()->device_search_toolButton->isEnabled());
    EXPECT_FALSE(window().enumerator()->autoSearch());
    ASSERT_TRUE(spin_until([&] { return ready; }));
    EXPECT_TRUE(window().dumpWindow().isVisible());
    for (const QString &label : labels)
        EXPECT_TRUE(window().dumpWindow().dumpText().contains("Device : " + label + "\n")) << label.toStdString();
    EXPECT_FALSE(window().dumpWindow().windowIcon().isNull());
    auto *save = window().dumpWindow().findChild<QToolButton *>("SaveDump_toolButton");
    ASSERT_TRUE(save);
    EXPECT_EQ(save->text(), "Save");
    EXPECT_EQ(save->toolButtonStyle(), Qt::ToolButtonTextBesideIcon);
    EXPECT_TRUE(ui()->actionUpdate->isEnabled());
    EXPECT_TRUE(window().enumerator()->autoSearch());
    window().dumpWindow().close();
}

TEST_F(WindowTest, InformationRefreshRelabelsTheRowAndIgnoresStrangers)
{
    open(line({"model=12 firmware=current", "model=12 firmware=current"}));
    const QString label = cell(1, 0);
    EXPECT_TRUE(label.endsWith(" #1")) << label.toStdString();
    EXPECT_FALSE(cell(1, 3).isEmpty());

    Dlist::DEVICE_INF &dev = window().currentDeviceList()->devices[1];
    QModelIndex index;
    ASSERT_TRUE(dev.userData(Dlist::RoleModelIndex, index));
    FLASH_INF inf;
    inf.Reset_FlashInf();
    inf.device_name = "Renamed";
    inf.fw_ver = "9.9.9";
    window().treeView_update_FlashInfo(index, inf);
    EXPECT_EQ(cell(1, 0), "Renamed #1");
    EXPECT_EQ(cell(1, 3), "9.9.9");
    EXPECT_NE(ui()->device_select_comboBox->findText("Renamed #1"), -1);

    // A query that read nothing (a device that failed) leaves the label.
    FLASH_INF unread;
    unread.Reset_FlashInf();
    unread.fw_ver = "n/a";
    window().treeView_update_FlashInfo(index, unread);
    EXPECT_EQ(cell(1, 0), "Renamed #1");
    EXPECT_EQ(cell(1, 3), "n/a");
    EXPECT_NE(ui()->device_select_comboBox->findText("Renamed #1"), -1);

    // An index of another model (a list replaced meanwhile) changes nothing.
    QStandardItemModel other(2, 4);
    window().treeView_update_FlashInfo(other.index(1, 0), inf);
    EXPECT_EQ(cell(0, 3).isEmpty(), false);
    EXPECT_NE(cell(0, 3), "9.9.9");

    // A hand-over for a record the list does not hold is dropped.
    Dlist::DEVICE_INF stranger;
    window().apply_Item_Data(&stranger, Dlist::RoleColumnItem2, Qt::DisplayRole, "PASS");
    window().apply_Item_Progress_Add(&stranger, 5);
    window().apply_Item_Progress_Add(&dev, 5);
    EXPECT_EQ(model()->item(1, 1)->data(Qt::UserRole).toInt(), 5);
    EXPECT_NE(cell(0, 2), "PASS");
}

// Locking and unlocking while a run holds the list's records: the search
// button and Update stay off, F5 (the search slot) does nothing, and the run
// ends with every device passed.
TEST_F(WindowTest, LockAndUnlockDuringARunStartNoSearch)
{
    open(line({"model=12 firmware=current", "model=12 firmware=old"}));
    QSignalSpy searches(&window(), &MainWindow::searchDevice_triggered);
    struct Seen {
        bool search, update;
    };
    std::vector<Seen> seen;
    auto lock_unlock_and_press_f5 = [&] {
        window().UI_lock(true);
        window().UI_lock(false);
        seen.push_back({ui()->device_search_toolButton->isEnabled(), ui()->actionUpdate->isEnabled()});
        QMetaObject::invokeMethod(&window(), "on_device_search_toolButton_clicked");
    };
    bool finished = false;
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_started, &window(),
                     lock_unlock_and_press_f5);
    QObject::connect(window().controller(), &QFwUpdate::Device_Step, &window(), lock_unlock_and_press_f5);
    // After the end report, before the re-enable.
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_finished, &window(),
                     lock_unlock_and_press_f5);
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_finished, &window(),
                     [&finished] { finished = true; });
    window().activateWindow();
    QTest::keyClick(&window(), Qt::Key_F6);
    lock_unlock_and_press_f5(); // before the start report
    ASSERT_TRUE(spin_until([&] { return finished; }, 120000)) << "the run did not end";
    ASSERT_GE(seen.size(), 4u);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_FALSE(seen[i].search) << i;
        EXPECT_FALSE(seen[i].update) << i;
    }
    EXPECT_EQ(searches.count(), 0);
    ASSERT_TRUE(spin_until([&] { return ui()->actionUpdate->isEnabled(); }, 5000));
    EXPECT_TRUE(ui()->device_search_toolButton->isEnabled());
    EXPECT_EQ(cell(0, 2), "PASS");
    EXPECT_EQ(cell(1, 2), "PASS");
}

// A stored password locks the window while its first search and the
// information queries still run: the search stays off until they are done.
TEST_F(WindowTest, StartUpLockDuringTheFirstSearchStartsNoSearch)
{
    QSettings("MOVIQ_MPtool_Lite.ini", QSettings::IniFormat).setValue("UI_LOCK/key", "00ff");
    open(line({"model=12 firmware=current", "model=12 firmware=old"}), false);
    ASSERT_TRUE(ui()->actionUI_Lock->isChecked());
    QSignalSpy searches(&window(), &MainWindow::searchDevice_triggered);
    EXPECT_FALSE(ui()->device_search_toolButton->isEnabled());
    QMetaObject::invokeMethod(&window(), "on_device_search_toolButton_clicked");
    window().UI_lock(false);
    EXPECT_FALSE(ui()->device_search_toolButton->isEnabled());
    EXPECT_FALSE(ui()->actionUpdate->isEnabled());
    QMetaObject::invokeMethod(&window(), "on_device_search_toolButton_clicked");
    ASSERT_TRUE(spin_until([this] { return idle(); }));
    EXPECT_EQ(searches.count(), 0);
    EXPECT_TRUE(ui()->device_search_toolButton->isEnabled());
    EXPECT_EQ(model()->rowCount(), 2);
    EXPECT_FALSE(cell(1, 3).isEmpty()); // the queries went through
}

// Two F6 in one turn of the event loop start one run; so do two start
// requests that reach the controller back to back.
TEST_F(WindowTest, TwoStartsInOneTurnStartOneRun)
{
    open(line({"model=12 firmware=current", "model=12 firmware=old"}));
    EXPECT_FALSE(ui()->actionUpdate->autoRepeat());
    int started = 0, finished = 0;
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_started, &window(),
                     [&started] { ++started; });
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_finished, &window(),
                     [&finished] { ++finished; });
    QSignalSpy requests(&window(), &MainWindow::start_update);
    window().activateWindow();
    QTest::keyClick(&window(), Qt::Key_F6);
    QTest::keyClick(&window(), Qt::Key_F6);
    ASSERT_TRUE(spin_until([&] { return finished > 0; }, 120000)) << "the run did not end";
    EXPECT_EQ(requests.count(), 1);
    ASSERT_TRUE(spin_until([&] { return ui()->actionUpdate->isEnabled(); }, 5000));
    EXPECT_EQ(started, 1);
    EXPECT_EQ(finished, 1);

    // Past the window: the controller itself refuses a start while its run
    // lasts, and counts only that run's workers.
    QFwUpdateData data;
    data.options = window().toolSettings().record();
    data.conf = window().parameterPanel()->confData();
    emit window().start_update(window().currentSelection(), data);
    emit window().start_update(window().currentSelection(), data);
    ASSERT_TRUE(spin_until([&] { return finished == 2; }, 120000)) << "the run did not end";
    ASSERT_TRUE(spin_until([&] { return ui()->actionUpdate->isEnabled(); }, 5000));
    EXPECT_EQ(started, 2);
    EXPECT_EQ(finished, 2);
    EXPECT_EQ(cell(0, 2), "PASS");
    EXPECT_EQ(cell(1, 2), "PASS");
}

TEST_F(WindowTest, ClosingIsRefusedWhileARunLasts)
{
    open(line({"model=12 firmware=current"}));
    bool finished = false;
    std::vector<bool> closed;
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_started, &window(),
                     [&] { closed.push_back(window().close()); });
    QObject::connect(window().controller(), &QFwUpdate::send_qfwupdate_finished, &window(),
                     [&finished] { finished = true; });
    window().activateWindow();
    QTest::keyClick(&window(), Qt::Key_F6);
    ASSERT_TRUE(spin_until([&] { return finished; }, 120000)) << "the run did not end";
    ASSERT_EQ(closed, std::vector<bool>{false});
    EXPECT_TRUE(window().isVisible());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].kind, panels::MsgKind::Warning);
    EXPECT_EQ(messages[0].text,
              "The update is still running. Close the window when every device has finished.");
    ASSERT_TRUE(spin_until([&] { return ui()->actionUpdate->isEnabled(); }, 5000));
    EXPECT_TRUE(window().close());
}

// Closing the window leaves on disk what it showed: the statistics counted
// and the window's settings, though the queue was still busy when the
// window was closed (the close waits for it).
TEST_F(WindowTest, ClosingWritesWhatIsQueued)
{
    open(line({"model=12 firmware=current"}));
    ui()->actionMP_Analyse->trigger();
    ui()->actionStep_LED->setChecked(true);
    QueueGate gate(window().saves());
    window().Update_FW_status_for_statistic(true);
    window().Update_FW_status_for_statistic(false);
    EXPECT_EQ(window().statistics().total(), 2u);
    std::thread opener([&gate] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gate.open();
    });
    const bool closed = window().close();
    const QVariant total = statistic("Total"), failed = statistic("Fail");
    const QVariant steps = QSettings(QToolSettings::settingsFileName(QCoreApplication::applicationFilePath()),
                                     QSettings::IniFormat)
                               .value("UpdateSettings");
    opener.join();
    EXPECT_TRUE(closed);
    EXPECT_EQ(total.toUInt(), 2u);
    EXPECT_EQ(failed.toUInt(), 1u);
    EXPECT_NE(steps.toUInt() & tsbits::Step_LED, 0u);
}

// Preload switched off during a run: the volume messages the run started
// still end with it.
TEST_F(WindowTest, VolumeMessagesEndWithTheRunThatStartedThem)
{
    open(line({"model=12 firmware=current"}));
    ASSERT_EQ(window().enumerator()->startedKinds() & 4u, 0u);
    ui()->actionStep_PreloadFiles->setChecked(true);
    window().qfwupdate_started();
    EXPECT_EQ(window().enumerator()->startedKinds() & 4u, 4u);
    ui()->actionStep_PreloadFiles->setChecked(false);
    window().qfwupdate_finished();
    EXPECT_EQ(window().enumerator()->startedKinds() & 4u, 0u);
    ASSERT_TRUE(spin_until([&] { return ui()->actionUpdate->isEnabled(); }, 5000));
}

// One scanned serial belongs to one enclosure.
TEST_F(WindowTest, BarcodeModeRefusesSeveralDevices)
{
    open(line({"model=12 firmware=current", "model=12 firmware=old"}));
    ASSERT_EQ(ui()->device_select_comboBox->currentText(), "All Devices");
    ui()->actionSerial_barcode->trigger();
    ui()->device_search_toolButton->click();
    ASSERT_TRUE(spin_until([this] { return idle(); }));
    QTest::keyClicks(window().parameterPanel()->serialLineEdit(), "PK27-0042");
    QSignalSpy requests(&window(), &MainWindow::start_update);
    ui()->actionUpdate->trigger();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Bar-code mode updates one device at a time: select a single device.");
    EXPECT_EQ(requests.count(), 0);
    EXPECT_TRUE(ui()->actionUpdate->isEnabled());

    // One device of the two: the check lets it through.
    ui()->device_select_comboBox->setCurrentIndex(1);
    messages.clear();
    EXPECT_TRUE(window().update_parameter_check(window().currentSelection()));
    EXPECT_TRUE(messages.empty());
}

// The boxes and file dialogs sit on the window.
TEST_F(WindowTest, MessageBoxesAndFileDialogsHaveTheWindowAsParent)
{
    open("profile fast\ncontroller root0 ports 2\n");
    const panels::MsgHook hook = panels::set_msgbox_hook({});
    std::vector<QString> seen;
    std::function<void()> close_modal = [&] {
        QWidget *modal = QApplication::activeModalWidget();
        if (!modal) {
            QTimer::singleShot(20, &window(), close_modal);
            return;
        }
        seen.push_back(QString::fromLatin1(modal->metaObject()->className()) + " on " +
                       (modal->parentWidget() ? modal->parentWidget()->objectName() : QString("nothing")));
        if (auto *d = qobject_cast<QDialog *>(modal))
            d->reject();
    };
    QTimer::singleShot(100, &window(), close_modal);
    ui()->actionUpdate->trigger(); // no device
    QTimer::singleShot(100, &window(), close_modal);
    ui()->cfg_folder_toolButton->click();
    panels::set_msgbox_hook(hook);
    EXPECT_EQ(seen, (std::vector<QString>{"QMessageBox on MainWindow", "QFileDialog on MainWindow"}));
}

TEST_F(WindowTest, LockDisablesTheFileAreaButNotTheDeviceSelector)
{
    open(line({"model=12 firmware=current"}));
    ui()->actionMP_Analyse->trigger();
    auto *reset = window().statistics().findChild<QPushButton *>("statistic_reset_pushButton");
    ASSERT_TRUE(reset);
    window().UI_lock(true);
    EXPECT_FALSE(reset->isEnabled());
    EXPECT_TRUE(ui()->actionUI_Lock->isChecked());
    EXPECT_EQ(ui()->actionUI_Lock->text(), "UI Unlock");
    EXPECT_FALSE(ui()->bin_normal_comboBox->isEnabled());
    EXPECT_FALSE(ui()->binNM_folder_toolButton->isEnabled());
    EXPECT_TRUE(ui()->device_select_comboBox->isEnabled());
    EXPECT_TRUE(ui()->device_search_toolButton->isEnabled());
    EXPECT_FALSE(ui()->actionStep_PG->isEnabled());
    EXPECT_FALSE(ui()->actionGen_csv->isEnabled());
    EXPECT_TRUE(ui()->actionEdit_UILock_Password->isEnabled());
    EXPECT_FALSE(ui()->device_select_comboBox->isHidden());
    window().UI_lock(false);
    EXPECT_TRUE(ui()->bin_normal_comboBox->isEnabled());
    EXPECT_TRUE(ui()->actionStep_PG->isEnabled());
    EXPECT_TRUE(reset->isEnabled());
    EXPECT_FALSE(ui()->actionView_fwflash->isEnabled()); // the form keeps it off
    EXPECT_EQ(ui()->actionUI_Lock->text(), "UI Lock");
}

// The menus this edition hides keep their shortcuts.
TEST_F(WindowTest, ShiftLReachesTheLockActionOfAHiddenMenu)
{
    open(line({"model=12 firmware=current"}));
    ui()->actionUI_Lock->setEnabled(true); // as with a stored password
    window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window()));
    QTest::keyClick(&window(), Qt::Key_L, Qt::ShiftModifier);
    EXPECT_TRUE(ui()->actionUI_Lock->isChecked());
    EXPECT_FALSE(ui()->bin_normal_comboBox->isEnabled());
}

} // namespace
