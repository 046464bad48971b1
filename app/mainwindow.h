// The main window: owns every long-lived object of the tool (the form, the
// tool settings, the file filter, the device enumerator and the update
// controller with its thread) and turns the operator's actions into
// requests to them.
//
// Its parts live in files of their own: start-up, shut-down and the View
// slots here (mainwindow.cpp), the device combo box and tree
// (mainwindow_devices.cpp), the file rows (mainwindow_files.cpp) and the
// update start (mainwindow_update.cpp).
#pragma once

#include "app/engine/filetype.h"
#include "app/engine/qfwupdatedata.h"
#include "app/engine/qtoolsettings.h"
#include "app/engine/savequeue.h"
#include "app/panels/analyse.h"
#include "app/panels/dump.h"
#include "qtbridge/disklist.h"
#include "qtbridge/flashinf.h"

#include <QMainWindow>
#include <QModelIndex>
#include <QThread>
#include <QVariant>
#include <QVector>

#include <memory>

class QComboBox;
class QLabel;
class QCloseEvent;
class QResizeEvent;
class QStandardItem;
class QStandardItemModel;
class QStyledItemDelegate;
class QConfSettings;
class QDirFilter;
class QUilock;
class QFwUpdate;
class QUiHelper;
class ENUM_DEVICE;
class TreeStyleDelegate;

namespace Ui
{
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(int argc, char **argv, QWidget *parent = nullptr);
    ~MainWindow() override;

    // The parameter check of an update start; true when the run may start.
    // It reads the window only: the saves that precede a run (tool settings,
    // configuration file) come after it, in the save queue.
    bool update_parameter_check(const Dlist::DLIST_SEL &devs);

    // The window's state as the tool settings store it (actions, the file
    // filter's selections, the disk values).
    ToolSettingsData window_settings();

    // For the front end's tests and tools.
    Ui::MainWindow *form() const { return ui; }
    QStandardItemModel *deviceModel() const { return m_model; }
    QFwUpdate *controller() const { return m_controller; }
    ENUM_DEVICE *enumerator() const { return m_enum; }
    QDirFilter *fileFilter() const { return m_filter; }
    Dlist::list *currentDeviceList() const { return m_list; }
    const Dlist::DLIST_SEL &currentSelection() const { return m_selection; }
    QLabel *logoLabel() const { return m_logo; }
    QConfSettings *parameterPanel() const { return m_panel; }
    QUilock *uiLock() const { return m_uilock; }
    analyse &statistics() { return m_analyse; }
    dump &dumpWindow() { return m_dump; }
    QToolSettings &toolSettings() { return m_settings; }
    // Every file the window writes goes through this queue's thread.
    SaveQueue &saves() { return *m_saves; }

signals:
    void searchDevice_triggered();
    void autoSearch_setEnabled(bool enable);
    void cfg_changed(QString cfgFile, QString binFlashFile, bool serial_barCode);
    // The parameter panel has written its values into the configuration
    // file the run is about to use.
    void cfg_saved(QString cfgFile);
    void clear_serialNum(bool barcodeEnabled);
    void start_update(Dlist::DLIST_SEL devs, QFwUpdateData fwdata);
    void search_QDir_files(Dlist::DLIST_SEL devs, QVector<FileType> types);
    void enable_qdirfilter_fileWatcher(bool enable);

public slots:
    void receive_files_for_QComboBox(QComboBox *cbox, int selIdx);
    void search_device_prepare();
    void search_device_finished(Dlist::list *_pDiskList);
    void show_device_combo();

    // A run, a device search with its information queries, or a device
    // report holds records of the current list: no search may replace it
    // and no second run may start.
    bool busy() const { return m_running || m_searching || m_reportPending; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    // Refused while a run lasts: the workers would go on writing flash with
    // no window to show it, and every device still waiting for its boot
    // change would be left stopped.
    void closeEvent(QCloseEvent *event) override;

private slots:
    void on_device_search_toolButton_clicked();
    void on_device_select_comboBox_currentIndexChanged(int index);
    void on_cfg_comboBox_currentTextChanged(QString arg1);
    void on_bin_normal_comboBox_currentTextChanged(QString);
    void on_cfg_folder_toolButton_clicked();
    void on_binNM_folder_toolButton_clicked();
    void on_binGD_folder_toolButton_clicked();
    void on_iso_folder_toolButton_clicked();
    void on_img_folder_toolButton_clicked();
    void on_preload_file_toolButton_clicked();
    void on_ledbin_toolButton_clicked();

public slots:
    void treeView_update_FlashInfo(QModelIndex CurIdx, FLASH_INF FlashInf);
    void Update_FW_status_for_statistic(bool pass);
    void Button_setLock(bool lock = true);
    void Button_Unlock();
    bool Button_isLocked();
    void qfwupdate_started();
    void qfwupdate_finished();
    void UI_lock(bool lock);

    // The workers' hand-over, applied to the device's items.
    void apply_Item_Data(Dlist::DEVICE_INF *dev, int role, int dataRole, QVariant value);
    void apply_Item_Progress_Add(Dlist::DEVICE_INF *dev, int n);
    // The results store could not keep the device's result: its status says
    // so ("PASS · NO RECORD"), with the reason as its tooltip.
    void apply_Device_Stored(Dlist::DEVICE_INF *dev, bool stored, QString error);

private slots:
    void on_actionUpdate_triggered();
    void on_actionDevice_Inf_triggered();
    void on_actionMP_Analyse_triggered();
    void on_actionUI_Lock_triggered(bool locked);
    void on_actionEdit_UILock_Password_triggered();
    void on_actionView_cfg_toggled(bool visible);
    void on_actionView_fwflash_toggled(bool visible);
    void on_actionView_fwgolden_toggled(bool visible);
    void on_actionView_iso_toggled(bool visible);
    void on_actionView_img_toggled(bool visible);
    void on_actionView_preload_toggled(bool visible);
    void on_actionView_ledbin_toggled(bool visible);

private:
    void setup_actions();
    void setup_logo();
    void setup_device_view();
    void setup_file_filter();
    void setup_engine();
    void apply_tool_settings();
    // Queues the save of the window's state into the tool settings file.
    void save_tool_settings();
    // An update start past the check: the settings and the configuration
    // file are saved in the queue, then the run starts with what they hold.
    void start_run(const Dlist::DLIST_SEL &devs);
    // Enables Update and the device search and lets hot-plug search again,
    // unless a run or a device report still holds records of the list.
    void release_controls();
    void set_row_visible(int row, bool visible);
    void place_serial_field(bool barcode);
    void refresh_tree_layout();
    void file_button(FileType kind);
    QVector<FileType> selection_file_types() const;
    // The record of the current list that `dev` points to; null when the
    // list no longer holds it.
    Dlist::DEVICE_INF *listed(const Dlist::DEVICE_INF *dev) const;
    QStandardItem *device_item(Dlist::DEVICE_INF *dev, int role) const;

    // First, so that it goes last: the members below post to it.
    std::unique_ptr<SaveQueue> m_saves;
    Ui::MainWindow *ui = nullptr;
    QUiHelper *m_style = nullptr;
    QStandardItemModel *m_model = nullptr;
    TreeStyleDelegate *m_treeDelegate = nullptr;
    QConfSettings *m_panel = nullptr;
    QToolSettings m_settings;
    dump m_dump;
    analyse m_analyse;
    QUilock *m_uilock = nullptr;
    Dlist::list *m_list = nullptr;
    ENUM_DEVICE *m_enum = nullptr;
    QFwUpdate *m_controller = nullptr;
    QThread m_controllerThread;
    QDirFilter *m_filter = nullptr;
    Dlist::DLIST_SEL m_selection;

    QStyledItemDelegate *m_comboDelegate = nullptr;
    QLabel *m_spacer = nullptr;
    QLabel *m_logo = nullptr;
    bool m_running = false;       // from the start request to the re-enable after the run's end
    bool m_searching = false;     // from a search's start to the end of its information queries
    bool m_reportPending = false; // a device report is being built on the list's records
    bool m_volumeNotify = false;  // this run started the volume messages (kind 4)
};
