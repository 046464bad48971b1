// The update start: the parameter check, the run data, and the lock of the
// controls while a run lasts.
#include "app/engine/qfwupdate.h"
#include "app/mainwindow.h"
#include "app/msgbox.h"
#include "app/panels/qconfsettings.h"
#include "common/log.h"
#include "qtbridge/enum_device.h"
#include "ui_mainwindow.h"

#include <QLineEdit>
#include <QTimer>

#include <string>

namespace
{

// The paths the run will use, at debug level (below the log's output
// threshold unless it is lowered).
void log_path(const wchar_t *format, const QString &path)
{
    const std::wstring wide = path.toStdWString();
    MP_LOG_W(LogLevel::Debug, L"MainWindow::update_parameter_check", format, wide.c_str());
}

} // namespace

void MainWindow::on_actionUpdate_triggered()
{
    if (busy())
        return;
    if (!update_parameter_check(m_selection))
        return;
    // Busy before the start is on its way: a second F6 in the same turn of
    // the event loop, or a search, finds the controls already off.
    m_running = true;
    ui->actionUpdate->setEnabled(false);
    ui->device_search_toolButton->setEnabled(false);
    emit autoSearch_setEnabled(false);
    start_run(m_selection);
}

namespace
{

// What the saves before a run leave on disk, as the run takes it.
struct StartFiles {
    ToolSettingsData options;
    LineSettings line;
    bool cfgSaved = false; // the configuration file was written back
    ConfWriteResult cfg;
};

} // namespace

void MainWindow::start_run(const Dlist::DLIST_SEL &devs)
{
    const ToolSettingsData window = window_settings();
    const QString settingsFile = m_settings.fileName();
    // The panel's values go into the configuration file before the run
    // reads it (the page step takes its serial from there): the run starts
    // from this job's answer, so the file is on disk by then.
    ConfWriteBack writeBack;
    const bool writeCfg = ui->actionStep_PG->isChecked() && !ui->cfg_comboBox->currentText().isEmpty() &&
                          m_panel->takeWriteBack(&writeBack);
    const QString cfgFile = window.cfgFile;
    m_saves->post(
        [window, settingsFile, writeCfg, writeBack, cfgFile] {
            StartFiles files;
            QToolSettings settings(settingsFile);
            settings.save_window_state(window);
            files.options = settings.record();
            files.line = LineSettings::load(settings);
            if (writeCfg) {
                files.cfgSaved = true;
                files.cfg = QConfSettings::write_back(writeBack, cfgFile);
            }
            return files;
        },
        this,
        [this, devs](const StartFiles &files) {
            m_settings.setRecord(files.options);
            if (files.cfgSaved) {
                m_panel->applyWriteBack(files.cfg);
                // A file that cannot be locked, read or written stops the
                // start.
                if (!files.cfg.written) {
                    show_warning_msgbox(this, files.cfg.error);
                    ui->cfg_comboBox->setFocus(Qt::OtherFocusReason);
                    m_running = false;
                    release_controls();
                    return;
                }
                emit cfg_saved(files.options.cfgFile);
            }
            QFwUpdateData fwdata;
            fwdata.options = files.options;
            fwdata.conf = m_panel->confData();
            fwdata.line = files.line;
            emit start_update(devs, fwdata);
        });
}

bool MainWindow::update_parameter_check(const Dlist::DLIST_SEL &devs)
{
    if (devs.empty()) {
        show_fail_msgbox(this, "No device to update_start.");
        return false;
    }
    const ToolSettingsData s = window_settings();

    if (ui->actionStep_Fwupdate->isChecked()) {
        if (ui->bin_normal_comboBox->currentText().isEmpty()) {
            show_warning_msgbox(this, "No firmware bin file.");
            ui->bin_normal_comboBox->setFocus(Qt::OtherFocusReason);
            return false;
        }
        log_path(L"Normal fw: %ls", s.binFlashFile);
        log_path(L"Golden fw: %ls", s.goldenFile);
    }
    if (ui->actionStep_LED->isChecked()) {
        if (ui->ledbin_comboBox->currentText().isEmpty()) {
            show_warning_msgbox(this, "No LED binary file.");
            ui->ledbin_comboBox->setFocus(Qt::OtherFocusReason);
            return false;
        }
        log_path(L"Led bin: %ls", s.ledFile);
    }
    if (ui->actionStep_PG->isChecked()) {
        // In bar-code mode the serial comes from the scanner; without one
        // the page step would write an empty serial number. Checked before
        // the panel writes its values back, so a refused run leaves the
        // configuration file as it was.
        if (m_panel->serialMissing()) {
            show_warning_msgbox(this, "No serial number.");
            m_panel->serialLineEdit()->setFocus(Qt::OtherFocusReason);
            return false;
        }
        // One scanned serial is one enclosure's: with several selected,
        // each would receive the same number.
        if (ui->actionSerial_barcode->isChecked() && devs.size() > 1) {
            show_warning_msgbox(this, "Bar-code mode updates one device at a time: select a single device.");
            ui->device_select_comboBox->setFocus(Qt::OtherFocusReason);
            return false;
        }
        log_path(L"Configure: %ls", s.cfgFile);
    }
    const struct {
        QAction *step;
        QComboBox *box;
        const char *message;
        const wchar_t *format;
        QString path;
    } media[] = {
        {ui->actionBurn_CDROM, ui->iso_sel_comboBox, "No iso file to burn.", L"Iso: %ls", s.isoFile},
        {ui->actionWrite_MBR, ui->img_sel_comboBox, "No image file to write.", L"Image: %ls", s.imgFile},
        {ui->actionStep_PreloadFiles, ui->preload_file_comboBox, "No preload folder is selected.",
         L"Preload: %ls", s.preloadFolder},
    };
    for (const auto &m : media) {
        if (!m.step->isChecked())
            continue;
        if (m.box->currentText().isEmpty()) {
            show_warning_msgbox(this, m.message);
            m.box->setFocus(Qt::OtherFocusReason);
            return false;
        }
        log_path(m.format, m.path);
    }
    return true;
}

void MainWindow::Button_setLock(bool lock)
{
    ui->actionUpdate->setEnabled(!lock);
    ui->device_search_toolButton->setEnabled(!lock);
    emit autoSearch_setEnabled(!lock);
}

void MainWindow::Button_Unlock()
{
    Button_setLock(false);
}

bool MainWindow::Button_isLocked()
{
    return !ui->device_search_toolButton->isEnabled();
}

void MainWindow::qfwupdate_started()
{
    m_running = true;
    ui->actionUpdate->setEnabled(false);
    ui->device_search_toolButton->setEnabled(false);
    emit autoSearch_setEnabled(false);
    m_volumeNotify = ui->actionStep_PreloadFiles->isChecked();
    if (m_volumeNotify)
        m_enum->start_device_notify(4);
    emit enable_qdirfilter_fileWatcher(false);
}

void MainWindow::qfwupdate_finished()
{
    emit ui->cfg_comboBox->currentTextChanged(ui->cfg_comboBox->currentText());
    emit enable_qdirfilter_fileWatcher(true);
    // Preload may have been switched off meanwhile: what this run started
    // is stopped.
    if (m_volumeNotify)
        m_enum->stop_device_notify(4);
    m_volumeNotify = false;
    QTimer::singleShot(100, this, [this] {
        m_running = false;
        release_controls();
    });
}

void MainWindow::release_controls()
{
    if (m_running || m_reportPending)
        return;
    ui->actionUpdate->setEnabled(true);
    ui->device_search_toolButton->setEnabled(true);
    emit autoSearch_setEnabled(true);
}
