// The device combo box and the device tree: a search empties and refills
// both, the combo box forms the selection, information queries refresh the
// rows, and the workers' progress and status land in the rows' items.
#include "app/engine/qfwupdate.h"
#include "app/engine/devicereport.h"
#include "app/engine/flashid.h"
#include "app/mainwindow.h"
#include "app/qdirfilter.h"
#include "app/treestyledelegate.h"
#include "bridge/icseries.h"
#include "ui_mainwindow.h"

#include <QHeaderView>
#include <QIcon>
#include <QStandardItemModel>
#include <QStatusBar>

namespace
{

// The flash capacity in bytes that an information query's identification
// bytes give; unknown when they could not be read or the part is not known.
std::uint32_t flash_capacity(const FLASH_INF &inf)
{
    // An unread identification gives the unknown marker at once, so the table is not searched with
    // meaningless bytes.
    if (!inf.flash_id_read)
        return QDirFilter::kUnknownCapacity;
    // Built on the first call and kept for the later ones.
    static const Flash::FLASH_PRODUCT_TABLE table;
    // The bytes are unpacked lowest first: a flash_id of 0x00112233 is looked up as 33 22 11 00.
    const char id[4] = {static_cast<char>(inf.flash_id & 0xFF), static_cast<char>((inf.flash_id >> 8) & 0xFF),
                        static_cast<char>((inf.flash_id >> 16) & 0xFF),
                        static_cast<char>((inf.flash_id >> 24) & 0xFF)};
    const int kB = table.get_flash_size_kB(id, 4);
    if (kB <= 0)
        return QDirFilter::kUnknownCapacity;
    // Widened before the multiplication, since 4194304 kB is already 2^32 bytes and would overflow
    // 32 bits. A part of 16384 kB gives 16777216.
    const std::uint64_t bytes = static_cast<std::uint64_t>(kB) * 1024u;
    // A size that reaches the marker's value is reported as unknown rather than cast.
    return bytes >= QDirFilter::kUnknownCapacity ? QDirFilter::kUnknownCapacity
                                                 : static_cast<std::uint32_t>(bytes);
}

// The number by which show_device_combo decides which devices may be run together, read from the
// series kept in the record.
std::uint16_t model_id(const Dlist::DEVICE_INF &dev)
{
    ICSeries series;
    dev.userData(Dlist::RoleIcSeries, series);
    return series.model_id();
}

} // namespace

void MainWindow::setup_device_view()
{
    // The view owns the model. The columns are fixed by position: search_device_finished fills
    // cells 1 to 3 of each row and stores them in the record by column number.
    m_model = new QStandardItemModel(0, 4, ui->treeView);
    m_model->setHorizontalHeaderLabels({"Device Name", "Update Progress", "Update Status", "fwver"});
    m_treeDelegate = new TreeStyleDelegate(ui->treeView);
    MpTreeView *tree = ui->treeView;
    tree->setModel(m_model);
    tree->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree->setAlternatingRowColors(false);
    tree->setSelectionMode(QAbstractItemView::NoSelection);
    tree->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    tree->setHeaderHidden(true);
    // This sets every column, so it has to come before the exception for column 1. Both need the
    // model in place, because the header has no sections without it.
    tree->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    tree->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    // With the last column held to its contents, the progress column alone takes the spare width.
    tree->header()->setStretchLastSection(false);
    tree->setItemDelegate(m_treeDelegate);
}

void MainWindow::on_device_search_toolButton_clicked()
{
    // F5 reaches here only with the button enabled; should anything have
    // enabled it while the list's records are in use, it is still refused.
    if (busy())
        return;
    search_device_prepare();
    emit searchDevice_triggered();
}

// Also run on the enumerator's request, so it must work when nothing is listed and when called
// twice in a row. Searching and hot-plug stay blocked until release_controls.
void MainWindow::search_device_prepare()
{
    m_searching = true;
    ui->actionUpdate->setEnabled(false);
    ui->device_search_toolButton->setEnabled(false);
    emit autoSearch_setEnabled(false);
    // The capacities are stored by record, so they go before the list they refer to is dropped.
    m_filter->clearFlashCapacities();
    // Cleared before the rows are removed: from here on listed() finds nothing, so a late signal
    // from a worker cannot reach an item that is about to be deleted.
    m_list = nullptr;
    // Emptying a filled box makes its current index -1, and the slot for that clears the
    // selection, which holds pointers into the old list.
    ui->device_select_comboBox->clear();
    if (m_model->rowCount() > 0)
        m_model->removeRows(0, m_model->rowCount());
}

void MainWindow::search_device_finished(Dlist::list *_pDiskList)
{
    m_list = _pDiskList;
    if (m_list) {
        for (Dlist::DEVICE_INF &dev : m_list->devices) {
            QModelIndex index;
            dev.userData(Dlist::RoleModelIndex, index);
            // A record without a row in this model gets no cells, yet it is still queried and
            // offered in the combo box.
            if (!index.isValid() || index.model() != m_model)
                continue;
            QStandardItem *item = m_model->itemFromIndex(index);
            dev.setUserData(Dlist::RoleRowItem, item);
            // A top-level item reports no parent; its siblings hang from the model's invisible
            // root.
            QStandardItem *parent = item->parent() ? item->parent() : m_model->invisibleRootItem();
            const int row = item->row();
            for (int column = 1; column <= 3; ++column) {
                auto *cell = new QStandardItem;
                cell->setData(0x84, Qt::TextAlignmentRole);
                // The progress starts from zero; apply_Item_Progress_Add adds to this value.
                if (column == 1)
                    cell->setData(0, Qt::UserRole);
                parent->setChild(row, column, cell);
                // The model owns the cell and the record keeps a plain pointer to it. The role is
                // computed, so RoleColumnItem1 to RoleColumnItem3 must follow RoleRowItem directly
                // and in order.
                dev.setUserData(Dlist::RoleRowItem + column, cell);
            }
        }
        // The selection holds addresses of the list's own records, so the list must stay as it is
        // until QuiryInfo_finished ends the search.
        Dlist::DLIST_SEL all;
        for (Dlist::DEVICE_INF &dev : m_list->devices)
            all.push_back(&dev);
        m_controller->Start_QuiryDVInf_Thread(all);
    } else {
        // Without a list no query is started, so no signal would come to end the search; it is
        // ended here.
        m_searching = false;
        release_controls();
    }
    show_device_combo();
    emit clear_serialNum(ui->actionSerial_barcode->isChecked());
}

void MainWindow::show_device_combo()
{
    statusBar()->clearMessage();
    if (m_list && !m_list->devices.empty()) {
        const QIcon icon(":/icon_src/flash-drive.png");
        const std::uint16_t firstModel = model_id(m_list->devices.front());
        Dlist::DLIST_SEL sameModel;
        for (Dlist::DEVICE_INF &dev : m_list->devices) {
            QModelIndex index;
            dev.userData(Dlist::RoleModelIndex, index);
            QVariant data;
            data.setValue(Dlist::DLIST_SEL{&dev});
            // The first entry added to an empty box becomes current and runs the index slot, so
            // the device data is passed along with the text rather than set afterwards.
            ui->device_select_comboBox->addItem(
                icon, QString::fromStdString(dev.userData(Dlist::RoleDeviceName)), data);
            // The model index lets treeView_update_FlashInfo find this entry again when the
            // device's name arrives.
            ui->device_select_comboBox->setItemData(ui->device_select_comboBox->count() - 1, index,
                                                    Qt::UserRole + 1);
            // The group is formed around the first device's model. Models A, A, B give an "All
            // Devices" entry for the two A; A, B, B leave one device in the group and so no such
            // entry.
            if (model_id(dev) == firstModel)
                sameModel.push_back(&dev);
        }
        if (sameModel.size() >= 2) {
            QVariant data;
            data.setValue(sameModel);
            ui->device_select_comboBox->insertItem(0, icon, tr("All Devices"), data);
            // Inserting at the front moves the current entry to index 1, so the group has to be
            // chosen explicitly.
            ui->device_select_comboBox->setCurrentIndex(0);
        }
        return;
    }
    statusBar()->setStyleSheet("color: red");
    statusBar()->showMessage(tr("Device not found."));
    m_selection.clear();
    // An empty box may not report a change of index, so the file search for an empty selection is
    // requested here.
    emit search_QDir_files(m_selection, selection_file_types());
}

// The optional kinds are searched for only while their rows are shown; the first four are asked
// for in every case.
QVector<FileType> MainWindow::selection_file_types() const
{
    QVector<FileType> types{FileType::Cfg, FileType::FwFlashBin, FileType::FwGoldenBin, FileType::Led};
    if (ui->actionView_img->isChecked())
        types << FileType::Img;
    if (ui->actionView_iso->isChecked())
        types << FileType::Iso;
    if (ui->actionView_preload->isChecked())
        types << FileType::Preload;
    return types;
}

void MainWindow::on_device_select_comboBox_currentIndexChanged(int index)
{
    Q_UNUSED(index);
    m_selection.clear();
    // With no current entry the data is invalid and the selection stays empty, which is still
    // passed on to the file search.
    const QVariant data = ui->device_select_comboBox->currentData(Qt::UserRole);
    if (data.isValid()) {
        if (data.canConvert<Dlist::DLIST_SEL>())
            m_selection = data.value<Dlist::DLIST_SEL>();
    }
    emit search_QDir_files(m_selection, selection_file_types());
}

// The pointer is compared but not dereferenced, so one kept by a queued signal can be tested after
// its list is gone.
Dlist::DEVICE_INF *MainWindow::listed(const Dlist::DEVICE_INF *dev) const
{
    if (!m_list || !dev)
        return nullptr;
    for (Dlist::DEVICE_INF &d : m_list->devices)
        if (&d == dev)
            return &d;
    return nullptr;
}

// Null when the record is no longer listed as well as when it has no item for the role, so callers
// must test the result.
QStandardItem *MainWindow::device_item(Dlist::DEVICE_INF *dev, int role) const
{
    QStandardItem *item = nullptr;
    if (Dlist::DEVICE_INF *d = listed(dev))
        d->userData(role, item);
    return item;
}

void MainWindow::treeView_update_FlashInfo(QModelIndex CurIdx, FLASH_INF FlashInf)
{
    if (!m_list)
        return;
    Dlist::DEVICE_INF *dev = nullptr;
    for (Dlist::DEVICE_INF &d : m_list->devices) {
        QModelIndex index;
        d.userData(Dlist::RoleModelIndex, index);
        // Results are matched by model index, as the signal carries no record; one that fits no
        // listed device is dropped.
        if (index.isValid() && index == CurIdx) {
            dev = &d;
            break;
        }
    }
    if (!dev)
        return;
    m_filter->setFlashCapacity(dev, flash_capacity(FlashInf));

    QStandardItem *row = nullptr;
    dev->userData(Dlist::RoleRowItem, row);
    // A query that could not read the device (a failed one in the boot ROM,
    // one that is gone) brings no name: the row keeps its label, so the
    // operator can still tell which device failed.
    if (row && !FlashInf.device_name.empty()) {
        // The device's number is the part after the '#': a row "Disk #2" that gets the name
        // "Bridge" becomes "Bridge #2".
        const QString number = row->text().section('#', 1, 1);
        const QString label =
            QStringLiteral("%1%2 #%3").arg(QString(), QString::fromStdString(FlashInf.device_name), number);
        if (label != row->text()) {
            row->setText(label);
            // The "All Devices" entry carries no index under this role, so only the device's own
            // entry can match.
            const int at =
                ui->device_select_comboBox->findData(CurIdx, Qt::UserRole + 1, Qt::MatchCaseSensitive);
            if (at >= 0)
                ui->device_select_comboBox->setItemText(at, label);
        }
    }
    QStandardItem *fw = nullptr;
    dev->userData(Dlist::RoleColumnItem3, fw);
    // The version is written even when no name came, so an empty one replaces what the cell showed
    // before.
    if (fw)
        fw->setData(QString::fromStdString(FlashInf.fw_ver), Qt::DisplayRole);
    refresh_tree_layout();
}

void MainWindow::refresh_tree_layout()
{
    // Rows are expanded first, because the width of a column is taken from the rows that are
    // visible.
    ui->treeView->expandAll();
    for (int column = 0; column <= 2; ++column)
        ui->treeView->resizeColumnToContents(column);
}

void MainWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    refresh_tree_layout();
}

void MainWindow::Update_FW_status_for_statistic(bool pass)
{
    // Results that arrive while the statistics are switched off are not counted.
    if (ui->actionMP_Analyse->isChecked())
        m_analyse.update_MPtable_result(pass);
}

void MainWindow::on_actionMP_Analyse_triggered()
{
    if (ui->actionMP_Analyse->isChecked()) {
        ui->actionMP_Analyse->setText(tr("Stop MP Statistic"));
        m_analyse.switch_on(ui->gridLayout, 1, 0);
    } else {
        ui->actionMP_Analyse->setText(tr("Start MP Statistic"));
        m_analyse.switch_off(ui->gridLayout);
    }
}

void MainWindow::on_actionDevice_Inf_triggered()
{
    if (m_dump.isVisible())
        return;
    Dlist::DLIST_SEL devs;
    QStringList labels; // each section is headed as its row is
    // Labels and records are gathered in one pass, so they stay in step; a record without a row
    // gets an empty label.
    if (m_list)
        for (Dlist::DEVICE_INF &d : m_list->devices) {
            devs.push_back(&d);
            QStandardItem *row = nullptr;
            d.userData(Dlist::RoleRowItem, row);
            labels << (row ? row->text() : QString());
        }
    // The labels are copied into the builder because it runs outside the GUI thread, where the row
    // items must not be read.
    m_dump.setReportBuilder([labels](Dlist::DLIST_SEL list) { return device_report_text(list, labels); });
    // The report is built off the GUI thread on these records: no search
    // may replace the list until it is in.
    if (m_dump.show_report(devs)) {
        // Set only when a report was really started; otherwise no report_ready would come to clear
        // it and the controls would stay locked.
        m_reportPending = true;
        Button_setLock(true);
    }
}

void MainWindow::apply_Item_Data(Dlist::DEVICE_INF *dev, int role, int dataRole, QVariant value)
{
    // The workers send values instead of touching items, which belong to the GUI thread. A value
    // for a device no longer listed is dropped.
    if (QStandardItem *item = device_item(dev, role))
        item->setData(value, dataRole);
}

void MainWindow::apply_Device_Stored(Dlist::DEVICE_INF *dev, bool stored, QString error)
{
    if (stored)
        return;
    QStandardItem *item = device_item(dev, Dlist::RoleColumnItem2);
    if (!item)
        return;
    // Extends the text already in the cell, so the final status must have been applied before; a
    // later one would overwrite the note.
    item->setData(item->text() + tr(" · NO RECORD"), Qt::DisplayRole);
    item->setData(tr("The result is not in the results store: %1").arg(error), Qt::ToolTipRole);
    refresh_tree_layout();
}

void MainWindow::apply_Item_Progress_Add(Dlist::DEVICE_INF *dev, int n)
{
    // `n` is a step, not a total: from 0, signals with 10 and 5 leave 15.
    if (QStandardItem *item = device_item(dev, Dlist::RoleColumnItem1))
        item->setData(item->data(Qt::UserRole).toInt() + n, Qt::UserRole);
}
