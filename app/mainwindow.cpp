#include "app/mainwindow.h"

#include "app/engine/qfwupdate.h"
#include "app/panels/qconfsettings.h"
#include "app/panels/quilock.h"
#include "app/qdirfilter.h"
#include "app/quihelper.h"
#include "app/treestyledelegate.h"
#include "qtbridge/enum_device.h"
#include "ui_mainwindow.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFileInfoList>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QStandardItemModel>
#include <QStyledItemDelegate>

static void init_window_resources()
{
    Q_INIT_RESOURCE(icons);
    Q_INIT_RESOURCE(stylesheet);
    Q_INIT_RESOURCE(qmsgbox);
}

namespace
{

// The window's font has no Linux file; the nearest that Debian ships.
void substitute_fonts()
{
    QFont::insertSubstitution("Segoe UI", "DejaVu Sans");
}

} // namespace

MainWindow::MainWindow(int argc, char **argv, QWidget *parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), m_style(new QUiHelper)
{
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    init_window_resources();
    substitute_fonts();

    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Pelqa K27 M.2 SSD Enclosure Tool       "));
    m_style->setStyle(
        {{0, ":/stylesheet/qss/stylesheet_win.qss"}, {1, ":/stylesheet/qss/stylesheet_mac.qss"}}, this);

    m_panel = new QConfSettings(this);
    m_panel->hide();
    connect(this, &MainWindow::cfg_changed, m_panel, &QConfSettings::qconfFile_cfg_changed);
    connect(this, &MainWindow::cfg_saved, m_panel, &QConfSettings::qconfFile_cfg_saved);
    connect(this, &MainWindow::clear_serialNum, m_panel, &QConfSettings::on_clear_serialNum);
    setup_actions();
    setup_logo();

    resize(470, 290);
    ui->actionView_fwgolden->setChecked(false);
    const QStringList shown{"menu_Setting", "menuView", "menuFile_Select"};
    for (QMenu *menu : ui->menuBar->findChildren<QMenu *>()) {
        if (shown.contains(menu->objectName()))
            continue;
        menu->menuAction()->setVisible(false);
        // A hidden menu's shortcuts (Shift+L) still reach its actions
        // through the window.
        addActions(menu->actions());
    }
    ui->GroupUpdateMode->setVisible(false);
    ui->GroupBinMode->setVisible(false);

    m_uilock = new QUilock(ui->actionUI_Lock, ui->actionEdit_UILock_Password, "MOVIQ_MPtool_Lite.ini", this);
    m_comboDelegate = new QStyledItemDelegate;
    for (QComboBox *box :
         {ui->device_select_comboBox, ui->cfg_comboBox, ui->bin_normal_comboBox, ui->bin_golden_comboBox,
          ui->ledbin_comboBox, ui->iso_sel_comboBox, ui->img_sel_comboBox, ui->preload_file_comboBox})
        box->setItemDelegate(m_comboDelegate);
    setup_device_view();
    setup_file_filter();
    setup_engine();
    connect(m_uilock, &QUilock::send_UI_lock, this, &MainWindow::UI_lock);

    apply_tool_settings();
    connect(ui->actionSerial_barcode, &QAction::toggled, this, &MainWindow::place_serial_field);
    place_serial_field(ui->actionSerial_barcode->isChecked());

    emit autoSearch_setEnabled(true);
    search_device_prepare();
    emit searchDevice_triggered();

    m_uilock->startup_check();
}

MainWindow::~MainWindow()
{
    save_tool_settings();
    QPointer<QFwUpdate> controller(m_controller);
    m_controllerThread.quit();
    m_controllerThread.wait();
    // The thread's end deletes the controller; should its deferred delete
    // not have run, it goes here, with no thread left to use it.
    delete controller.data();
    delete m_enum;
    // The filter has no parent and the event loop may be over: deleted now
    // rather than later.
    delete m_filter;
    delete ui;
    delete m_comboDelegate;
    delete m_style;
}

void MainWindow::setup_actions()
{
    for (QAction *sep : {ui->actionUpdate_Mode, ui->actionUpdate_From, ui->actionUpdate_Steps})
        sep->setSeparator(true);
    ui->GroupUpdateMode->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    ui->GroupBinMode->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    ui->GroupDoIsoImg->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    ui->GroupViewIsoImg->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    ui->actionDisconn_Force_USB2->setVisible(false);
}

void MainWindow::setup_logo()
{
    m_spacer = new QLabel(this);
    m_spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_logo = new QLabel(this);
    m_logo->setObjectName("logo_label");
    if (QFileInfo::exists("./Logo.png")) {
        m_logo->setStyleSheet("padding:25px 5px 5px 0px");
        m_logo->setPixmap(QPixmap("./Logo.png").scaledToHeight(40, Qt::FastTransformation));
    } else {
        m_logo->setPixmap(QPixmap(":/icon_src/Corvane70.png"));
    }
    ui->toolBar->addAction(ui->actionUpdate);
    ui->toolBar->addWidget(m_spacer);
    ui->toolBar->addWidget(m_logo);
}

void MainWindow::setup_engine()
{
    m_enum = new ENUM_DEVICE(nullptr, m_model);
    m_controller = new QFwUpdate;
    qRegisterMetaType<FLASH_INF>("FLASH_INF");
    Dlist::register_meta_types();
    qRegisterMetaType<QFileInfoList>("QFileInfoList");
    qRegisterMetaType<FileType>("FileType");
    register_qfwupdatedata_metatype();
    qRegisterMetaType<Dlist::DEVICE_INF *>("Dlist::DEVICE_INF*");

    connect(this, &MainWindow::searchDevice_triggered, m_enum, &ENUM_DEVICE::on_searchDevice_triggered);
    connect(this, &MainWindow::autoSearch_setEnabled, m_enum, &ENUM_DEVICE::on_autoSearch_setEnabled);
    connect(m_enum, &ENUM_DEVICE::send_search_prepare, this, &MainWindow::search_device_prepare);
    connect(m_enum, &ENUM_DEVICE::diskList_isReady, this, &MainWindow::search_device_finished);
    connect(m_enum, &ENUM_DEVICE::send_Device_Arrival, m_controller, &QFwUpdate::RECEIVE_Device_Arrival);
    connect(&m_controllerThread, &QThread::finished, m_controller, &QObject::deleteLater);
    connect(m_controller, &QFwUpdate::Qidx_Flash_Info, this, &MainWindow::treeView_update_FlashInfo);
    connect(m_controller, &QFwUpdate::QuiryInfo_finished, this, [this] {
        ui->actionUpdate->setEnabled(true);
        ui->device_search_toolButton->setEnabled(true);
        emit autoSearch_setEnabled(true);
    });
    connect(m_controller, &QFwUpdate::Update_status, this, &MainWindow::Update_FW_status_for_statistic);
    connect(m_controller, &QFwUpdate::send_qfwupdate_started, this, &MainWindow::qfwupdate_started);
    connect(m_controller, &QFwUpdate::send_qfwupdate_finished, this, &MainWindow::qfwupdate_finished);
    connect(m_controller, &QFwUpdate::Item_Data, this, &MainWindow::apply_Item_Data);
    connect(m_controller, &QFwUpdate::Item_Progress_Add, this, &MainWindow::apply_Item_Progress_Add);
    connect(this, &MainWindow::start_update, m_controller, &QFwUpdate::Start_FwUpdate_Thread);
    m_controller->moveToThread(&m_controllerThread);
    m_controllerThread.start(QThread::InheritPriority);
}

void MainWindow::set_row_visible(int row, bool visible)
{
    QLabel *labels[] = {ui->device_select_label, ui->cfg_label, ui->binNM_label, ui->bin_golden_label,
                        ui->ledbin_label,        ui->iso_label, ui->img_label,   ui->preload_file_label};
    QComboBox *boxes[] = {ui->device_select_comboBox, ui->cfg_comboBox,         ui->bin_normal_comboBox,
                          ui->bin_golden_comboBox,    ui->ledbin_comboBox,      ui->iso_sel_comboBox,
                          ui->img_sel_comboBox,       ui->preload_file_comboBox};
    QToolButton *buttons[] = {ui->device_search_toolButton, ui->cfg_folder_toolButton,
                              ui->binNM_folder_toolButton,  ui->binGD_folder_toolButton,
                              ui->ledbin_toolButton,        ui->iso_folder_toolButton,
                              ui->img_folder_toolButton,    ui->preload_file_toolButton};
    labels[row]->setVisible(visible);
    boxes[row]->setVisible(visible);
    buttons[row]->setVisible(visible);
}

void MainWindow::on_actionView_cfg_toggled(bool visible)
{
    ui->actionView_cfg->setChecked(visible);
    set_row_visible(1, visible);
}

void MainWindow::on_actionView_fwflash_toggled(bool visible)
{
    ui->actionView_fwflash->setChecked(visible);
    set_row_visible(2, visible);
}

void MainWindow::on_actionView_fwgolden_toggled(bool visible)
{
    ui->actionView_fwgolden->setChecked(visible);
    set_row_visible(3, visible);
}

void MainWindow::on_actionView_ledbin_toggled(bool visible)
{
    ui->actionView_ledbin->setChecked(visible);
    set_row_visible(4, visible);
    ui->actionStep_LED->setVisible(visible);
}

void MainWindow::on_actionView_iso_toggled(bool visible)
{
    ui->actionView_iso->setChecked(visible);
    set_row_visible(5, visible);
    ui->actionBurn_CDROM->setVisible(visible);
    if (!visible)
        ui->actionBurn_CDROM->setChecked(false);
}

void MainWindow::on_actionView_img_toggled(bool visible)
{
    ui->actionView_img->setChecked(visible);
    set_row_visible(6, visible);
    ui->actionWrite_MBR->setVisible(visible);
    if (!visible)
        ui->actionWrite_MBR->setChecked(false);
}

void MainWindow::on_actionView_preload_toggled(bool visible)
{
    ui->actionView_preload->setChecked(visible);
    set_row_visible(7, visible);
    ui->actionStep_PreloadFiles->setVisible(visible);
}

ToolSettingsData MainWindow::window_settings()
{
    ToolSettingsData w;
    auto bit = [&w](std::uint32_t ToolSettingsData::*word, std::uint32_t mask, QAction *a) {
        w.set_bits(word, mask, a->isChecked());
    };
    using T = ToolSettingsData;
    bit(&T::UpdateSettings, tsbits::Update_Parallel, ui->actionUpdate_Parallel);
    bit(&T::UpdateSettings, tsbits::BinGD, ui->actionBinGD);
    bit(&T::UpdateSettings, tsbits::Step_Fwupdate, ui->actionStep_Fwupdate);
    bit(&T::UpdateSettings, tsbits::Step_LED, ui->actionStep_LED);
    bit(&T::UpdateSettings, tsbits::Step_PG, ui->actionStep_PG);
    bit(&T::UpdateSettings, tsbits::Burn_CDROM, ui->actionBurn_CDROM);
    bit(&T::UpdateSettings, tsbits::Step_Disk, ui->actionStep_Disk);
    bit(&T::UpdateSettings, tsbits::Write_MBR, ui->actionWrite_MBR);
    bit(&T::UpdateSettings, tsbits::Step_PreloadFiles, ui->actionStep_PreloadFiles);
    bit(&T::PGSettings, tsbits::Serial_inc, ui->actionSerial_inc);
    bit(&T::PGSettings, tsbits::Serial_barcode, ui->actionSerial_barcode);
    bit(&T::PGSettings, tsbits::Write_UUID, ui->actionWrite_UUID);
    bit(&T::PGSettings, tsbits::Disconn_Force_USB2, ui->actionDisconn_Force_USB2);
    bit(&T::ViewSettings, tsbits::View_cfg, ui->actionView_cfg);
    bit(&T::ViewSettings, tsbits::View_fwflash, ui->actionView_fwflash);
    bit(&T::ViewSettings, tsbits::View_fwgolden, ui->actionView_fwgolden);
    bit(&T::ViewSettings, tsbits::View_ledbin, ui->actionView_ledbin);
    bit(&T::ViewSettings, tsbits::View_iso, ui->actionView_iso);
    bit(&T::ViewSettings, tsbits::View_img, ui->actionView_img);
    bit(&T::ViewSettings, tsbits::View_preload, ui->actionView_preload);
    bit(&T::CSV, tsbits::Gen_csv, ui->actionGen_csv);
    for (int k = 0; k < kFileTypeCount; ++k)
        w.file(static_cast<FileType>(k)) = m_filter->selectedFilePath(static_cast<FileType>(k));
    w.Partition_type = m_panel->partition_comboBox->currentText();
    w.Format = m_panel->format_comboBox->currentText();
    w.Vol_Label = m_panel->volume_name_lineEdit->text();
    return w;
}

void MainWindow::save_tool_settings()
{
    m_settings.load();
    m_settings.save_window_state(window_settings());
}

void MainWindow::apply_tool_settings()
{
    m_settings.load();
    const ToolSettingsData s = m_settings.record();
    ui->actionUpdate_Parallel->setChecked(s.Update_Parallel());
    ui->actionUpdate_Serial->setChecked(!s.Update_Parallel());
    ui->actionBinGD->setChecked(s.BinGD());
    ui->actionBinNM->setChecked(!s.BinGD());
    ui->actionStep_Fwupdate->setChecked(s.Step_Fwupdate());
    ui->actionStep_LED->setChecked(s.Step_LED());
    ui->actionStep_PG->setChecked(s.Step_PG());
    ui->actionBurn_CDROM->setChecked(s.Burn_CDROM());
    ui->actionStep_Disk->setChecked(s.Step_Disk());
    ui->actionWrite_MBR->setChecked(s.Write_MBR());
    ui->actionStep_PreloadFiles->setChecked(s.Step_PreloadFiles());
    ui->actionSerial_inc->setChecked(s.Serial_inc());
    ui->actionSerial_barcode->setChecked(s.Serial_barcode());
    ui->actionWrite_UUID->setChecked(s.Write_UUID());
    ui->actionDisconn_Force_USB2->setChecked(s.Disconn_Force_USB2());
    ui->actionGen_csv->setChecked(s.Gen_csv());

    auto view = [&s](std::uint32_t mask) { return (s.ViewSettings & mask) != 0; };
    emit ui->actionView_cfg->toggled(view(tsbits::View_cfg));
    emit ui->actionView_fwflash->toggled(view(tsbits::View_fwflash));
    emit ui->actionView_fwgolden->toggled(view(tsbits::View_fwgolden));
    emit ui->actionView_iso->toggled(view(tsbits::View_iso));
    emit ui->actionView_img->toggled(view(tsbits::View_img));
    emit ui->actionView_preload->toggled(view(tsbits::View_preload));
    emit ui->actionView_ledbin->toggled(view(tsbits::View_ledbin));

    for (int k = 0; k < kFileTypeCount; ++k)
        m_filter->setSelectedFile(static_cast<FileType>(k), QFileInfo(s.file(static_cast<FileType>(k))));

    m_panel->partition_comboBox->setCurrentText(s.Partition_type);
    m_panel->format_comboBox->setCurrentText(s.Format);
    m_panel->volume_name_lineEdit->setText(s.Vol_Label);
}

void MainWindow::place_serial_field(bool barcode)
{
    // The panel stays hidden; in bar-code mode the operator scans into its
    // serial field, which then sits below the file rows.
    m_panel->placeSerialField(barcode ? ui->combo_gridLayout : nullptr, 9);
    if (!barcode)
        m_panel->serialLineEdit()->hide();
}

void MainWindow::UI_lock(bool lock)
{
    QList<QWidget *> widgets = ui->main1Widget->findChildren<QWidget *>();
    widgets += ui->menuBar->findChildren<QWidget *>();
    m_uilock->lock_widgets(widgets, lock, ui->actionUI_Lock);
}

void MainWindow::on_actionUI_Lock_triggered(bool locked)
{
    if (locked)
        UI_lock(true);
    else
        m_uilock->show_unlock_page();
}

void MainWindow::on_actionEdit_UILock_Password_triggered()
{
    m_uilock->show_password_page();
}
