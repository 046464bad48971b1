// The file rows: the file filter fills the combo boxes, the "..." buttons
// choose another file or folder, and the configuration file and the normal
// image drive the parameter panel.
#include "app/mainwindow.h"
#include "app/qdirfilter.h"
#include "ui_mainwindow.h"

#include <QCoreApplication>

// Requests and answers travel as signals: search_QDir_files asks the filter for a search, and
// filelist_ready comes back with a combo box and the index to select in it. The boxes are
// registered first, so every kind already has its box when a search is asked for.
void MainWindow::setup_file_filter()
{
    m_filter = new QDirFilter;
    m_filter->setComboBox(FileType::Cfg, ui->cfg_comboBox);
    m_filter->setComboBox(FileType::FwFlashBin, ui->bin_normal_comboBox);
    m_filter->setComboBox(FileType::FwGoldenBin, ui->bin_golden_comboBox);
    m_filter->setComboBox(FileType::Iso, ui->iso_sel_comboBox);
    m_filter->setComboBox(FileType::Img, ui->img_sel_comboBox);
    m_filter->setComboBox(FileType::Preload, ui->preload_file_comboBox);
    m_filter->setComboBox(FileType::Led, ui->ledbin_comboBox);
    connect(this, &MainWindow::search_QDir_files, m_filter, &QDirFilter::search_files);
    connect(m_filter, &QDirFilter::filelist_ready, this, &MainWindow::receive_files_for_QComboBox);
    connect(this, &MainWindow::enable_qdirfilter_fileWatcher, m_filter,
            &QDirFilter::on_fileWatcher_set_Enabled);
}

void MainWindow::receive_files_for_QComboBox(QComboBox *cbox, int selIdx)
{
    // Event type 0 stands for all types, so everything still queued for the filter is dropped,
    // queued slot calls included, before the selection changes.
    QCoreApplication::removePostedEvents(m_filter, 0);
    cbox->setCurrentIndex(selIdx);
}

// Shared by all the "..." buttons. The search request names just this kind, so the other kinds are
// not asked for.
void MainWindow::file_button(FileType kind)
{
    m_filter->chooseFolder(kind, this);
    emit search_QDir_files(m_selection, {kind});
}

void MainWindow::on_cfg_folder_toolButton_clicked()
{
    file_button(FileType::Cfg);
}

void MainWindow::on_binNM_folder_toolButton_clicked()
{
    file_button(FileType::FwFlashBin);
}

void MainWindow::on_binGD_folder_toolButton_clicked()
{
    file_button(FileType::FwGoldenBin);
}

void MainWindow::on_iso_folder_toolButton_clicked()
{
    file_button(FileType::Iso);
}

void MainWindow::on_img_folder_toolButton_clicked()
{
    file_button(FileType::Img);
}

void MainWindow::on_preload_file_toolButton_clicked()
{
    file_button(FileType::Preload);
}

void MainWindow::on_ledbin_toolButton_clicked()
{
    file_button(FileType::Led);
}

// Also serves the firmware box and the end of a run, so the text argument is ignored and both
// selections are read afresh from the item data.
void MainWindow::on_cfg_comboBox_currentTextChanged(QString arg1)
{
    Q_UNUSED(arg1);
    const QFileInfo cfg = ui->cfg_comboBox->currentData(Qt::UserRole).value<QFileInfo>();
    const QFileInfo bin = ui->bin_normal_comboBox->currentData(Qt::UserRole).value<QFileInfo>();
    // Qt leaves absoluteFilePath() undefined for an empty path, so a box without a selection is
    // reported as an empty string.
    emit cfg_changed(cfg.filePath().isEmpty() ? QString() : cfg.absoluteFilePath(),
                     bin.filePath().isEmpty() ? QString() : bin.absoluteFilePath(),
                     ui->actionSerial_barcode->isChecked());
}

void MainWindow::on_bin_normal_comboBox_currentTextChanged(QString)
{
    on_cfg_comboBox_currentTextChanged(QString());
}
