/*
 * Turns the operator's settings and the configuration file into the inputs of an update run.
 * Settings go through existing_files_only first, because missing_run_input tests a path only for
 * being empty, not for pointing at a file. The two functions that read the configuration file,
 * load_conf_data and store_serial, get the version from the normal image beforehand, as the page
 * layout depends on it. Nothing is kept between calls: results return by value or through the
 * caller's pointers.
 */
#include "app/engine/runsetup.h"

#include "app/engine/seriallock.h"
#include "bridge/fwimage.h"
#include "bridge/icseries.h"
#include "bridge/page/pgkeytable.h"
#include "bridge/sptiupdate.h"

#include <QFileInfo>

#include <cstdint>
#include <vector>

namespace
{

QString text_of(const PG_p &pg, int id)
{
    return QString::fromStdString(pg.get_pg_str(id));
}

// A number as four lower-case hex digits, or decimal; empty when absent.
QString number_of(const PG_p &pg, int id, int base, bool required)
{
    // Starts at 0 because a required field goes on to be formatted even when its read fails; only
    // an optional one turns into an empty text.
    std::int64_t value = 0;
    if (pg.get_pg_value(id, &value) != 0 && !required)
        return {};
    // Four digits is a minimum width: 0x5a gives "005a", and a value above 0xffff keeps all its
    // digits.
    return base == 16 ? QStringLiteral("%1").arg(static_cast<qulonglong>(value), 4, 16, QLatin1Char('0'))
                      : QString::number(value);
}

bool exists(const QString &path, bool folder)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // The kind must match too: a folder where a file is wanted counts as missing, and the reverse.
    return folder ? info.isDir() : info.isFile();
}

// The normal image's version, which sets the page layout; 0.0.0 when there
// is none or it cannot be read.
void image_version(const QString &binFlashFile, int *major, int *minor, int *patch)
{
    *major = *minor = *patch = 0;
    if (binFlashFile.isEmpty())
        return;
    SptiUpdate update;
    // All three go back to 0, so a read that failed halfway cannot leave a mixed version.
    if (update.get_fw_ver_from_bin(binFlashFile.toStdString(), major, minor, patch) != 0)
        *major = *minor = *patch = 0;
}

} // namespace

bool load_conf_data(const QString &cfgFile, const QString &binFlashFile, QConfData *conf)
{
    // No file selected (yet): nothing to read, so nothing failed.
    if (cfgFile.isEmpty()) {
        *conf = QConfData();
        return true;
    }
    int major = 0, minor = 0, patch = 0;
    image_version(binFlashFile, &major, &minor, &patch);
    PG_p &pg = conf->pg;
    // A fresh page first, so that no value of a previously loaded file survives into this one.
    pg = PG_p();
    if (pg.PGParam_Read(cfgFile.toStdString(), major, minor, patch) != 0)
        return false;

    conf->manufacturer = text_of(pg, kPgIdManufacture);
    conf->product = text_of(pg, kPgIdProduct);
    conf->PID = number_of(pg, kPgIdPid, 16, true);
    conf->VID = number_of(pg, kPgIdVid, 16, true);
    conf->SCSI_vendor = text_of(pg, kPgIdScsiVendor);
    conf->SCSI_product = text_of(pg, kPgIdScsiProduct);
    conf->bcdDevice = number_of(pg, kPgIdBcdDevice, 16, false);
    conf->disk_IPS = number_of(pg, kPgIdDiskIpsThres, 10, false);
    conf->serial = text_of(pg, kPgIdSerial);
    std::vector<std::uint8_t> bytes;
    // A missing CD-ROM configuration does not fail the load; the summary is then given an empty
    // list.
    if (pg.get_pg_bytes(kPgIdCdromCfg, &bytes) != 0)
        bytes.clear();
    conf->set_cdrom_cfg(bytes);
    return true;
}

QFwUpdateData compose_run_data(const ToolSettingsData &settings, const QConfData &conf)
{
    QFwUpdateData data;
    data.options = settings;
    data.conf = conf;
    return data;
}

ToolSettingsData existing_files_only(const ToolSettingsData &settings)
{
    ToolSettingsData out = settings;
    // A new FileType has to be added to this list, otherwise its path passes through without being
    // looked up.
    for (FileType kind : {FileType::Cfg, FileType::FwFlashBin, FileType::FwGoldenBin, FileType::Iso,
                          FileType::Img, FileType::Preload, FileType::Led}) {
        // A reference into the copy, so clearing it changes the returned record and leaves the
        // caller's settings alone.
        QString &path = out.file(kind);
        if (!exists(path, kind == FileType::Preload))
            path.clear();
    }
    return out;
}

QString missing_run_input(const ToolSettingsData &s)
{
    // The first failing test decides the message: with the firmware and LED steps both lacking a
    // file, only the firmware one is reported. Step_Disk has no test, as it names no file.
    if (s.Step_Fwupdate() && s.binFlashFile.isEmpty())
        return QStringLiteral("No firmware bin file.");
    if (s.Step_LED() && s.ledFile.isEmpty())
        return QStringLiteral("No LED binary file.");
    if (s.Burn_CDROM() && s.isoFile.isEmpty())
        return QStringLiteral("No iso file to burn.");
    if (s.Write_MBR() && s.imgFile.isEmpty())
        return QStringLiteral("No image file to write.");
    if (s.Step_PreloadFiles() && s.preloadFolder.isEmpty())
        return QStringLiteral("No preload folder is selected.");
    return {};
}

QString image_mismatch(const ToolSettingsData &s, const ICSeries &series)
{
    const QString model = QString::fromStdString(series.model_name());
    // Empty paths are skipped here because missing_run_input reports them. The last argument tells
    // the check whether the image is meant as a normal (false) or a golden (true) one.
    if (s.Step_Fwupdate() && !s.binFlashFile.isEmpty() &&
        !fwimage::check_bin_series(s.binFlashFile.toStdString(), series, false))
        return QStringLiteral("The normal image %1 is not made for the %2 controller.")
            .arg(s.binFlashFile, model);
    // The golden image counts only with BinGD set, so a path left over in a run with the normal
    // image alone cannot stop it.
    if (s.Step_Fwupdate() && s.BinGD() && !s.goldenFile.isEmpty() &&
        !fwimage::check_bin_series(s.goldenFile.toStdString(), series, true))
        return QStringLiteral("The golden image %1 is not made for the %2 controller.")
            .arg(s.goldenFile, model);
    // The series plays no part here: the file only has to be an LED image.
    if (s.Step_LED() && !s.ledFile.isEmpty() && !fwimage::is_led_bin(s.ledFile.toStdString()))
        return QStringLiteral("The LED image %1 is not an LED image.").arg(s.ledFile);
    return {};
}

bool store_serial(const QString &cfgFile, const QString &binFlashFile, const QString &serial, QString *error)
{
    // Taken before the file is read, since a serial advanced by another process between the read
    // and the write would be overwritten. The lock is released when this object goes out of scope,
    // on each of the returns below.
    SerialLock lock(cfgFile);
    if (!lock.lock(SerialLock::waitMs())) {
        *error = lock.error();
        return false;
    }
    int major = 0, minor = 0, patch = 0;
    image_version(binFlashFile, &major, &minor, &patch);
    PG_p pg;
    if (pg.PGParam_Read(cfgFile.toStdString(), major, minor, patch) != 0) {
        *error = QStringLiteral("The configuration file %1 cannot be read.").arg(cfgFile);
        return false;
    }
    if (pg.set_pg_str(kPgIdSerial, serial.toStdString()) != 0) {
        *error = QStringLiteral("The configuration file %1 cannot take the serial number %2.")
                     .arg(cfgFile, serial);
        return false;
    }
    if (pg.Write_CfgFile(cfgFile.toStdString()) != 0) {
        *error = QStringLiteral("The configuration file %1 cannot be written.").arg(cfgFile);
        return false;
    }
    return true;
}
