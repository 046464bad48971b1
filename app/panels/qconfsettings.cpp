#include "app/panels/qconfsettings.h"

#include "app/engine/runsetup.h"
#include "app/engine/seriallock.h"
#include "bridge/page/pgkeytable.h"
#include "ui_qconfsettings.h"

#include <QStyledItemDelegate>

#include <cstdint>
#include <vector>

namespace
{

// An empty or invalid text reads as 0.
std::int64_t number_of(const QString &text, int base)
{
    bool ok = false;
    const qlonglong v = text.toLongLong(&ok, base);
    return ok ? v : 0;
}

} // namespace

QConfSettings::QConfSettings(QWidget *parent) : QWidget(parent), ui(new Ui::QConfSettings)
{
    ui->setupUi(this);
    partition_comboBox = ui->partition_comboBox;
    format_comboBox = ui->format_comboBox;
    volume_name_lineEdit = ui->volume_name_lineEdit;
    partition_comboBox->setItemDelegate(new QStyledItemDelegate(partition_comboBox));
    format_comboBox->setItemDelegate(new QStyledItemDelegate(format_comboBox));
}

QConfSettings::~QConfSettings()
{
    delete ui;
}

QLineEdit *QConfSettings::serialLineEdit() const
{
    return ui->Serial_lineEdit;
}

void QConfSettings::placeSerialField(QGridLayout *area, int row)
{
    QGridLayout *target = area ? area : ui->PG_gridLayout;
    m_serialInArea = area != nullptr;
    if (area) {
        area->addWidget(ui->Serial_label, row, 0);
        area->addWidget(ui->Serial_lineEdit, row, 1, 1, -1);
    } else {
        target->addWidget(ui->Serial_label, 3, 0);
        target->addWidget(ui->Serial_lineEdit, 3, 1);
    }
    ui->Serial_label->show();
    ui->Serial_lineEdit->show();
}

bool QConfSettings::serialMissing() const
{
    return m_serialInArea && ui->Serial_lineEdit->text().isEmpty();
}

void QConfSettings::qconfFile_cfg_changed(QString cfgFile, QString binFlashFile, bool serial_barCode)
{
    ui->PG_groupBox->setEnabled(!cfgFile.isEmpty());

    // No file selected yet (the list is being filled, or holds nothing): no
    // read to fail and nothing to report; as after a failed load, the fields
    // stay and a save writes nothing.
    if (cfgFile.isEmpty()) {
        m_confData.pg = PG_p();
        return;
    }

    // A file that cannot be read leaves the fields as they were; its page,
    // which failed to load, keeps a later save from writing anything.
    m_binFlashFile = binFlashFile;
    QConfData loaded;
    if (!load_conf_data(cfgFile, binFlashFile, &loaded)) {
        m_confData.pg = loaded.pg;
        return;
    }
    m_confData = loaded;

    m_serialBarcode = serial_barCode;

    ui->Manufacture_lineEdit->setText(m_confData.manufacturer);
    ui->Product_lineEdit->setText(m_confData.product);
    ui->SCSI_Vendor_lineEdit->setText(m_confData.SCSI_vendor);
    ui->SCSI_Product_lineEdit->setText(m_confData.SCSI_product);
    ui->PID_lineEdit->setText(m_confData.PID);
    ui->VID_lineEdit->setText(m_confData.VID);
    if (!m_serialBarcode)
        ui->Serial_lineEdit->setText(m_confData.serial);
    m_loadedSerial = ui->Serial_lineEdit->text();

    const bool ips_shown = !m_confData.disk_IPS.isEmpty();
    ui->Disk_IPS_label->setVisible(ips_shown);
    ui->Disk_IPS_lineEdit->setVisible(ips_shown);
    ui->Disk_IPS_lineEdit->setText(m_confData.disk_IPS);
    const bool bcd_shown = !m_confData.bcdDevice.isEmpty();
    ui->bcdDevice_label->setVisible(bcd_shown);
    ui->bcdDevice_lineEdit->setVisible(bcd_shown);
    ui->bcdDevice_lineEdit->setText(m_confData.bcdDevice);
}

bool QConfSettings::qconfFile_cfg_saved(QString cfgFile, QString *error)
{
    ConfWriteBack writeBack;
    if (!takeWriteBack(&writeBack))
        return true;
    const ConfWriteResult result = write_back(writeBack, cfgFile);
    applyWriteBack(result);
    if (!result.written && error)
        *error = result.error;
    return result.written;
}

bool QConfSettings::takeWriteBack(ConfWriteBack *writeBack)
{
    m_confData.manufacturer = ui->Manufacture_lineEdit->text();
    m_confData.product = ui->Product_lineEdit->text();
    m_confData.PID = ui->PID_lineEdit->text();
    m_confData.VID = ui->VID_lineEdit->text();
    m_confData.SCSI_vendor = ui->SCSI_Vendor_lineEdit->text();
    m_confData.SCSI_product = ui->SCSI_Product_lineEdit->text();
    m_confData.bcdDevice = ui->bcdDevice_lineEdit->text();
    m_confData.disk_IPS = ui->Disk_IPS_lineEdit->text();
    m_confData.serial = ui->Serial_lineEdit->text();

    // After a failed load the page holds no nodes: nothing to write.
    if (m_confData.pg.nodes().empty())
        return false;
    writeBack->fields = m_confData;
    writeBack->binFlashFile = m_binFlashFile;
    // The field shows the serial as the page carries it: without the '+'
    // separators and the "0x" that mark the numeric fields the serial
    // increment advances. Writing that text back would turn the file's
    // serial into plain text, and every later enclosure would get the same
    // number; so the serial is written only when it was changed (or, in
    // bar-code mode, entered). Otherwise the file's own serial stays, and
    // the field and the record follow it.
    writeBack->writeSerial = m_serialBarcode || m_serialInArea || m_confData.serial != m_loadedSerial;
    return true;
}

ConfWriteResult QConfSettings::write_back(const ConfWriteBack &writeBack, const QString &cfgFile)
{
    ConfWriteResult result;
    // The serial in the file belongs to every process that uses the file:
    // since the load, a page step here or in another process may have moved
    // it on. The write-back starts from the file as it is now, under the
    // same lock the page step takes, so that an unchanged field never puts
    // an older serial back.
    SerialLock lock(cfgFile);
    if (!lock.lock(SerialLock::waitMs())) {
        result.error = lock.error();
        return result;
    }
    QConfData current;
    if (!load_conf_data(cfgFile, writeBack.binFlashFile, &current)) {
        result.error = QStringLiteral("The configuration file %1 cannot be read.").arg(cfgFile);
        return result;
    }
    QConfData conf = writeBack.fields;
    PG_p pg = current.pg;
    pg.set_pg_str(kPgIdManufacture, conf.manufacturer.toStdString());
    pg.set_pg_str(kPgIdProduct, conf.product.toStdString());
    pg.set_pg_str(kPgIdScsiVendor, conf.SCSI_vendor.toStdString());
    pg.set_pg_str(kPgIdScsiProduct, conf.SCSI_product.toStdString());
    if (writeBack.writeSerial) {
        pg.set_pg_str(kPgIdSerial, conf.serial.toStdString());
    } else {
        conf.serial = current.serial;
        result.serialFromFile = true;
    }
    pg.set_pg_value(kPgIdPid, number_of(conf.PID, 16));
    pg.set_pg_value(kPgIdVid, number_of(conf.VID, 16));
    if (!conf.disk_IPS.isEmpty())
        pg.set_pg_value(kPgIdDiskIpsThres, number_of(conf.disk_IPS, 10));
    if (!conf.bcdDevice.isEmpty())
        pg.set_pg_value(kPgIdBcdDevice, number_of(conf.bcdDevice, 16));
    conf.pg = pg;
    if (pg.Write_CfgFile(cfgFile.toStdString()) != 0) {
        result.error = QStringLiteral("The configuration file %1 cannot be written.").arg(cfgFile);
        return result;
    }
    result.written = true;
    result.conf = conf;
    return result;
}

void QConfSettings::applyWriteBack(const ConfWriteResult &result)
{
    if (!result.written)
        return;
    m_confData = result.conf;
    if (result.serialFromFile) {
        ui->Serial_lineEdit->setText(result.conf.serial);
        m_loadedSerial = result.conf.serial;
    }
}

void QConfSettings::on_clear_serialNum(bool barcodeEnabled)
{
    if (!barcodeEnabled)
        return;
    ui->Serial_lineEdit->clear();
    ui->Serial_lineEdit->setFocus(Qt::OtherFocusReason);
}
