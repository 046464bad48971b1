#include "app/panels/qconfsettings.h"

#include "bridge/page/pgkeytable.h"
#include "bridge/sptiupdate.h"
#include "ui_qconfsettings.h"

#include <QStyledItemDelegate>

#include <cstdint>
#include <vector>

namespace
{

QString hex4(std::int64_t value)
{
    return QStringLiteral("%1").arg(static_cast<qulonglong>(value), 4, 16, QLatin1Char('0'));
}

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

    int major = 0, minor = 0, patch = 0;
    if (!binFlashFile.isEmpty()) {
        SptiUpdate update;
        if (update.get_fw_ver_from_bin(binFlashFile.toStdString(), &major, &minor, &patch) != 0)
            major = minor = patch = 0;
    }
    PG_p &pg = m_confData.pg;
    if (pg.PGParam_Read(cfgFile.toStdString(), major, minor, patch) != 0)
        return;

    auto text = [&pg](int id) { return QString::fromStdString(pg.get_pg_str(id)); };
    auto number = [&pg](int id, bool *found) {
        std::int64_t v = 0;
        *found = pg.get_pg_value(id, &v) == 0;
        return *found ? v : 0;
    };
    bool found = false;
    m_confData.manufacturer = text(kPgIdManufacture);
    m_confData.product = text(kPgIdProduct);
    m_confData.PID = hex4(number(kPgIdPid, &found));
    m_confData.VID = hex4(number(kPgIdVid, &found));
    m_confData.SCSI_vendor = text(kPgIdScsiVendor);
    m_confData.SCSI_product = text(kPgIdScsiProduct);
    const std::int64_t bcd = number(kPgIdBcdDevice, &found);
    m_confData.bcdDevice = found ? hex4(bcd) : QString();
    const std::int64_t ips = number(kPgIdDiskIpsThres, &found);
    m_confData.disk_IPS = found ? QString::number(ips) : QString();
    m_confData.serial = text(kPgIdSerial);
    std::vector<std::uint8_t> cdrom;
    if (pg.get_pg_bytes(kPgIdCdromCfg, &cdrom) != 0)
        cdrom.clear();
    m_confData.set_cdrom_cfg(cdrom);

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

void QConfSettings::qconfFile_cfg_saved(QString cfgFile)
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

    PG_p &pg = m_confData.pg;
    // After a failed load the page holds no nodes: nothing to write.
    if (pg.nodes().empty())
        return;
    pg.set_pg_str(kPgIdManufacture, m_confData.manufacturer.toStdString());
    pg.set_pg_str(kPgIdProduct, m_confData.product.toStdString());
    pg.set_pg_str(kPgIdScsiVendor, m_confData.SCSI_vendor.toStdString());
    pg.set_pg_str(kPgIdScsiProduct, m_confData.SCSI_product.toStdString());
    // The field shows the serial as the page carries it: without the '+'
    // separators and the "0x" that mark the numeric fields the serial
    // increment advances. Writing that text back would turn the file's
    // serial into plain text, and every later enclosure would get the same
    // number; so the serial is written only when it was changed (or, in
    // bar-code mode, entered).
    if (m_serialBarcode || m_serialInArea || m_confData.serial != m_loadedSerial)
        pg.set_pg_str(kPgIdSerial, m_confData.serial.toStdString());
    pg.set_pg_value(kPgIdPid, number_of(m_confData.PID, 16));
    pg.set_pg_value(kPgIdVid, number_of(m_confData.VID, 16));
    if (!m_confData.disk_IPS.isEmpty())
        pg.set_pg_value(kPgIdDiskIpsThres, number_of(m_confData.disk_IPS, 10));
    if (!m_confData.bcdDevice.isEmpty())
        pg.set_pg_value(kPgIdBcdDevice, number_of(m_confData.bcdDevice, 16));
    pg.Write_CfgFile(cfgFile.toStdString());
}

void QConfSettings::on_clear_serialNum(bool barcodeEnabled)
{
    if (!barcodeEnabled)
        return;
    ui->Serial_lineEdit->clear();
    ui->Serial_lineEdit->setFocus(Qt::OtherFocusReason);
}
