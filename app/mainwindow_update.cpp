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
    QFwUpdateData fwdata;
    if (busy())
        return;
    if (!update_parameter_check(m_selection))
        return;
    fwdata.options = m_settings.record();
    fwdata.conf = m_panel->confData();
    fwdata.line = LineSettings::load(m_settings);
    // Busy before the start is on its way: a second F6 in the same turn of
    // the event loop, or a search, finds the controls already off.
    m_running = true;
    ui->actionUpdate->setEnabled(false);
    ui->device_search_toolButton->setEnabled(false);
    emit autoSearch_setEnabled(false);
    emit start_update(m_selection, fwdata);
}

bool MainWindow::update_parameter_check(const Dlist::DLIST_SEL &devs)
{
    if (devs.empty()) {
        show_fail_msgbox(this, "No device to update_start.");
        return false;
    }
    save_tool_settings();
    m_settings.load();
    const ToolSettingsData s = m_settings.record();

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
        // The panel's values go into the file before the run reads it; a
        // file that cannot be locked, read or written stops the start.
        if (!ui->cfg_comboBox->currentText().isEmpty()) {
            QString error;
            if (!m_panel->qconfFile_cfg_saved(s.cfgFile, &error)) {
                show_warning_msgbox(this, error);
                ui->cfg_comboBox->setFocus(Qt::OtherFocusReason);
                return false;
            }
            emit cfg_saved(s.cfgFile);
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
