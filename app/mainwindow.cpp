/*
 * Builds the main window, connects the form to the device enumerator and the update controller,
 * and takes them down again. The order of construction matters: the form exists before the device
 * view, the enumerator is given the view's model, and the stored settings are applied before the
 * first search starts. The enumerator hands its device list to the window, the window passes
 * records to the controller, and the controller's results come back as signals handled in the
 * window's own thread. Settings are read from the widgets in that thread and written by jobs in
 * the save queue, which is flushed on closing and again on destruction.
 */
#include "app/mainwindow.h"

#include "app/engine/qfwupdate.h"
#include "app/engine/resultsstore.h"
#include "app/msgbox.h"
#include "app/panels/qconfsettings.h"
#include "app/panels/quilock.h"
#include "app/panels/windowsettings.h"
#include "app/qdirfilter.h"
#include "app/quihelper.h"
#include "app/treestyledelegate.h"
#include "qtbridge/enum_device.h"
#include "store/linesettings.h"
#include "ui_mainwindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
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

// Q_INIT_RESOURCE declares an external function and so cannot be used inside a namespace, which is
// why this function stands outside the anonymous one below.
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
    // A substitution is consulted only where the first family is missing, so a station that has
    // Segoe UI keeps it.
    QFont::insertSubstitution("Segoe UI", "DejaVu Sans");
}

} // namespace

MainWindow::MainWindow(int argc, char **argv, QWidget *parent)
    : QMainWindow(parent), m_saves(std::make_unique<SaveQueue>()), ui(new Ui::MainWindow),
      m_style(new QUiHelper)
{
    Q_UNUSED(argc);
    Q_UNUSED(argv);
    // The resources are registered before the form, the style sheet and the logo are set up, as
    // these load from ":/" paths.
    init_window_resources();
    substitute_fonts();

    ui->setupUi(this);
    setWindowTitle(QStringLiteral("Pelqa K27 M.2 SSD Enclosure Tool       "));
    m_style->setStyle(
        {{0, ":/stylesheet/qss/stylesheet_win.qss"}, {1, ":/stylesheet/qss/stylesheet_mac.qss"}}, this);

    m_panel = new QConfSettings(this);
    m_panel->hide();
    connect(this, &MainWindow::cfg_changed, m_panel, &QConfSettings::qconfFile_cfg_changed);
    connect(this, &MainWindow::clear_serialNum, m_panel, &QConfSettings::on_clear_serialNum);
    setup_actions();
    setup_logo();
    m_analyse.setSaveQueue(m_saves.get());

    // 470 x 290 at the style sheet's 9 pt; a larger font (a station set to
    // large text) gets a window to match.
    ensurePolished();
    // With a line height of 15 the products are 465 and 285, so the minimum of 470 x 290 holds;
    // with 20 the window becomes 620 x 380.
    const int line = fontMetrics().height();
    resize(qMax(470, line * 31), qMax(290, line * 19));
    // setupUi has already connected the slots by name, so unchecking an action that was checked
    // also runs its toggled slot and hides the golden firmware row.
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
    // Hiding a group hides each action in it.
    ui->GroupUpdateMode->setVisible(false);
    ui->GroupBinMode->setVisible(false);

    m_uilock = new QUilock(ui->actionUI_Lock, ui->actionEdit_UILock_Password, "MOVIQ_MPtool_Lite.ini", this);
    // A combo box does not take ownership of its delegate. This one is shared by the boxes and has
    // no parent, so the destructor deletes it.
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
    // Connected only after the settings were applied; the call that follows places the field once
    // for the restored state, whether that is checked or not.
    connect(ui->actionSerial_barcode, &QAction::toggled, this, &MainWindow::place_serial_field);
    place_serial_field(ui->actionSerial_barcode->isChecked());

    emit autoSearch_setEnabled(true);
    // The window is emptied and marked as searching before the request goes out, so that
    // search_device_finished meets a cleared model whenever the answer comes.
    search_device_prepare();
    emit searchDevice_triggered();

    if (m_analyse.has_statistics())
        ui->actionMP_Analyse->setChecked(true);
    // setChecked does not emit triggered, so the signal is sent by hand to bring the panel and the
    // menu text in line. The slot reads the action's own state, so the argument false has no
    // effect.
    emit ui->actionMP_Analyse->triggered(false);

    m_uilock->startup_check();
    // Read at the start as the other files are; from here on the lock's
    // file work goes through the queue.
    m_uilock->setSaveQueue(m_saves.get());
}

MainWindow::~MainWindow()
{
    // Nothing queued is lost at quit: the last settings and every save
    // before them are on disk before the window goes.
    save_tool_settings();
    m_saves->flush();
    // Turns null by itself when the controller is destroyed, so the delete further down does
    // nothing if the thread's end has already freed it.
    QPointer<QFwUpdate> controller(m_controller);
    m_controllerThread.quit();
    // Blocks until the thread has left its event loop; the enumerator, the filter and the form are
    // deleted only after that.
    m_controllerThread.wait();
    // The thread's end deletes the controller; should its deferred delete
    // not have run, it goes here, with no thread left to use it.
    delete controller.data();
    delete m_enum;
    // The filter has no parent and the event loop may be over: deleted now
    // rather than later.
    delete m_filter;
    // Frees only the structure of pointers. The widgets are children of the window and go later,
    // with its base class.
    delete ui;
    delete m_comboDelegate;
    delete m_style;
}

void MainWindow::setup_actions()
{
    for (QAction *sep : {ui->actionUpdate_Mode, ui->actionUpdate_From, ui->actionUpdate_Steps})
        sep->setSeparator(true);
    // An exclusive group keeps one action checked once a choice is made; the optional kind below
    // also lets the operator uncheck it, leaving none.
    ui->GroupUpdateMode->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    ui->GroupBinMode->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    ui->GroupDoIsoImg->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    ui->GroupViewIsoImg->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    ui->actionDisconn_Force_USB2->setVisible(false);
    // F6 held down must not start run after run.
    ui->actionUpdate->setAutoRepeat(false);
}

void MainWindow::setup_logo()
{
    // The expanding label takes up the free width of the tool bar and so pushes the logo to the
    // far end.
    m_spacer = new QLabel(this);
    m_spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_logo = new QLabel(this);
    m_logo->setObjectName("logo_label");
    // The path is relative, so a station's own logo is looked for in the working directory.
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
    // The enumerator is given the tree's model, so setup_device_view must have run before this.
    m_enum = new ENUM_DEVICE(nullptr, m_model);
    // Created without a parent, because moveToThread refuses an object that has one.
    m_controller = new QFwUpdate;
    // Signals that cross threads are queued with copies of their arguments, which Qt can make only
    // for types it knows; a queued signal with an unregistered type is not delivered.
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
    // With the window as context object the lambda runs in the window's thread, although the
    // controller lives in another. It may therefore touch the flag and the widgets without a lock.
    connect(m_controller, &QFwUpdate::QuiryInfo_finished, this, [this] {
        m_searching = false;
        release_controls();
    });
    connect(&m_dump, &dump::report_ready, this, [this] {
        m_reportPending = false;
        release_controls();
    });
    connect(m_controller, &QFwUpdate::Update_status, this, &MainWindow::Update_FW_status_for_statistic);
    connect(m_controller, &QFwUpdate::send_qfwupdate_started, this, &MainWindow::qfwupdate_started);
    connect(m_controller, &QFwUpdate::send_qfwupdate_finished, this, &MainWindow::qfwupdate_finished);
    connect(m_controller, &QFwUpdate::Item_Data, this, &MainWindow::apply_Item_Data);
    connect(m_controller, &QFwUpdate::Item_Progress_Add, this, &MainWindow::apply_Item_Progress_Add);
    connect(m_controller, &QFwUpdate::Device_Stored, this, &MainWindow::apply_Device_Stored);
    connect(this, &MainWindow::start_update, m_controller, &QFwUpdate::Start_FwUpdate_Thread);
    // Every device result goes into the working directory's results store,
    // written in a thread of the store's own. On a line, the statistics
    // panel shows the line's counts, read again after each result went up;
    // closing the window never waits on the line.
    attach_results_store(*m_controller, QDir::currentPath(), m_settings.fileName(), false);
    const LineSettings line = LineSettings::load(m_settings);
    // Outside line mode the service is passed as an empty string, whatever the settings hold; the
    // station is passed either way.
    m_analyse.set_line(line.lineMode() ? line.service : QString(), line.station);
    // The statistics panel is the context object, so the connection ends with it. An attempt that
    // sent nothing leaves the shown counts alone.
    connect(m_controller, &QFwUpdate::Line_Attempted, &m_analyse, [this](int sent, int, QString) {
        if (sent > 0)
            m_analyse.refresh_line();
    });
    // Connections made before the move still work across threads, since an automatic connection
    // chooses between direct and queued when the signal is emitted.
    m_controller->moveToThread(&m_controllerThread);
    m_controllerThread.start(QThread::InheritPriority);
}

// The three arrays run in parallel and must keep the same order, as `row` indexes each of them: 0
// is the device row, 1 the configuration, up to 7 for the preload files. The index is not checked,
// so callers must stay within 0 to 7.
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
    // When the slot runs from the action's own signal this changes nothing. Called directly, it
    // brings the check mark in step; the nested toggled signal then finds the state already set
    // and goes no deeper.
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
    // A hidden step must not stay checked, as the operator could no longer see or clear it.
    // Showing the row again does not restore the check.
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

namespace
{

// Wraps the filter as the pair of functions that the settings code works with, one to set a
// selection and one to read its path. Only the pointer is captured, so the pair must not outlive
// the filter.
windowsettings::FileSelection file_selection(QDirFilter *filter)
{
    return {[filter](FileType kind, const QFileInfo &info) { filter->setSelectedFile(kind, info); },
            [filter](FileType kind) { return filter->selectedFilePath(kind); }};
}

} // namespace

ToolSettingsData MainWindow::window_settings()
{
    return windowsettings::window_state(this, file_selection(m_filter), m_panel);
}

void MainWindow::save_tool_settings()
{
    // The state is taken here, in the window's thread, because the job runs in the queue's thread
    // and must not read widgets.
    const ToolSettingsData state = window_settings();
    const QString file = m_settings.fileName();
    // The job opens the file through an object of its own and leaves m_settings to the window's
    // thread.
    m_saves->post([file, state] { QToolSettings(file).save_window_state(state); }, file);
}

void MainWindow::apply_tool_settings()
{
    windowsettings::apply(m_settings, this, file_selection(m_filter), m_panel);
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
    // findChildren goes through all depths but leaves out the widget it is called on, so
    // main1Widget itself is not in the list.
    QList<QWidget *> widgets = ui->main1Widget->findChildren<QWidget *>();
    widgets += ui->menuBar->findChildren<QWidget *>();
    widgets += m_analyse.findChildren<QWidget *>();
    m_uilock->lock_widgets(widgets, lock, ui->actionUI_Lock);
    // Locking or unlocking during a run, a search or a report leaves the
    // controls that hold off searches and starts as they were.
    if (busy()) {
        ui->actionUpdate->setEnabled(false);
        ui->device_search_toolButton->setEnabled(false);
    }
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    // Only a run holds the window open; a search or a device report does not, so busy() would be
    // too strict here.
    if (m_running) {
        // A close event arrives accepted, so it has to be refused explicitly.
        event->ignore();
        show_warning_msgbox(this, tr("The update is still running. Close the window when every device has "
                               "finished."));
        return;
    }
    // What the window shows is on disk once it is closed.
    save_tool_settings();
    m_saves->flush();
    QMainWindow::closeEvent(event);
}

void MainWindow::on_actionUI_Lock_triggered(bool locked)
{
    // Locking takes effect at once. Unlocking only opens the page here; UI_lock is then reached
    // through the lock's send_UI_lock signal.
    if (locked)
        UI_lock(true);
    else
        m_uilock->show_unlock_page();
}

void MainWindow::on_actionEdit_UILock_Password_triggered()
{
    m_uilock->show_password_page();
}
