#include "app/engine/runsetup.h"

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
    std::int64_t value = 0;
    if (pg.get_pg_value(id, &value) != 0 && !required)
        return {};
    return base == 16 ? QStringLiteral("%1").arg(static_cast<qulonglong>(value), 4, 16, QLatin1Char('0'))
                      : QString::number(value);
}

bool exists(const QString &path, bool folder)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    return folder ? info.isDir() : info.isFile();
}

} // namespace

bool load_conf_data(const QString &cfgFile, const QString &binFlashFile, QConfData *conf)
{
    int major = 0, minor = 0, patch = 0;
    if (!binFlashFile.isEmpty()) {
        SptiUpdate update;
        if (update.get_fw_ver_from_bin(binFlashFile.toStdString(), &major, &minor, &patch) != 0)
            major = minor = patch = 0;
    }
    PG_p &pg = conf->pg;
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
    for (FileType kind : {FileType::Cfg, FileType::FwFlashBin, FileType::FwGoldenBin, FileType::Iso,
                          FileType::Img, FileType::Preload, FileType::Led}) {
        QString &path = out.file(kind);
        if (!exists(path, kind == FileType::Preload))
            path.clear();
    }
    return out;
}

QString missing_run_input(const ToolSettingsData &s)
{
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
