#include "app/engine/csvlog.h"

#include "bridge/sptiupdate.h"
#include "qtwidgets/qcsv/qcsv.h"

#include <QStringList>

#include <algorithm>

namespace
{

enum Column : int {
    ColDate = 0,
    ColProduct,
    ColSerial,
    ColReadVersion,
    ColWriteVersion,
    ColFwResult,
    ColLedResult,
    ColPgResult,
    ColIsoResult,
    ColFormatResult,
    ColPreloadResult,
    ColMbrResult,
    ColCount,
};

struct ResultColumn {
    int column;
    std::int32_t done_bit;
};
const ResultColumn kResults[] = {
    {ColFwResult, donebits::Firmware},   {ColLedResult, donebits::Led},
    {ColPgResult, donebits::Page},       {ColIsoResult, donebits::Iso},
    {ColFormatResult, donebits::Format}, {ColPreloadResult, donebits::Preload},
    {ColMbrResult, donebits::ShadowMbr},
};

bool reserved_device_name(const QString &base)
{
    static const char *const names[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char *n : names) {
        if (base.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            return true;
    }
    if (base.size() == 4 && base.at(3).isDigit() && base.at(3) != QLatin1Char('0')) {
        const QString stem = base.left(3);
        return stem.compare(QLatin1String("COM"), Qt::CaseInsensitive) == 0 ||
               stem.compare(QLatin1String("LPT"), Qt::CaseInsensitive) == 0;
    }
    return false;
}

QString image_version(const QString &path)
{
    SptiUpdate update;
    int major = 0, minor = 0, patch = 0;
    if (update.get_fw_ver_from_bin(path.toUtf8().toStdString(), &major, &minor, &patch) != 0)
        return QString();
    return fw_version_text(major, minor, patch);
}

} // namespace

QString fw_version_text(int major, int minor, int patch)
{
    return QStringLiteral("%1.%2.%3").arg(major).arg(minor).arg(patch);
}

QString csv_file_name(const QString &serial)
{
    static const QString forbidden = QStringLiteral("/\\:*?\"<>|");
    QString safe;
    safe.reserve(serial.size());
    for (const QChar c : serial) {
        const bool control =
            c.unicode() < 0x20 || c.unicode() == 0x7F || c.category() == QChar::Other_Control;
        safe += (control || forbidden.contains(c)) ? QLatin1Char('_') : c;
    }
    safe.replace(QLatin1String(".."), QLatin1String("__"));
    if (reserved_device_name(safe.section(QLatin1Char('.'), 0, 0)))
        safe.prepend(QLatin1Char('_'));
    return safe + QStringLiteral(".csv");
}

void csv_prepare(QFwUpdateData &data, const QString &device_version)
{
    static const char *const headers[ColCount] = {
        "Date",
        "Product",
        "Serial Number",
        "Read Device FW Version",
        "MP Write FW Version",
        "FW Update Result",
        "LED Result",
        "PG Result",
        "Burn CDROM Result",
        "Disk Format Result",
        "Preload Result",
        "Write MBR Result",
    };
    const bool enabled[ColCount] = {
        true,
        true,
        true,
        true,
        true,
        data.Step_Fwupdate(),
        data.Step_LED(),
        data.Step_PG(),
        data.Burn_CDROM(),
        data.Step_Disk(),
        data.Step_PreloadFiles(),
        data.Write_MBR(),
    };
    QVector<CsvColumn> columns(ColCount);
    for (int i = 0; i < ColCount; ++i) {
        columns[i].enabled = enabled[i];
        columns[i].index = i;
        columns[i].header = QString::fromLatin1(headers[i]);
    }
    columns[ColReadVersion].value = data.Step_Fwupdate() ? QStringLiteral("0") : device_version;
    columns[ColWriteVersion].value = QStringLiteral("0");
    data.csv_columns = columns;
}

int csv_write(QFwUpdateData &data, const QDate &today, const QString &folder)
{
    if (data.csv_columns.size() != ColCount)
        csv_prepare(data, QString());
    QVector<CsvColumn> &columns = data.csv_columns;
    columns[ColDate].value = today.toString(QStringLiteral("M/d/yyyy"));
    columns[ColProduct].value = data.conf.product;
    columns[ColSerial].value = data.conf.serial;
    columns[ColWriteVersion].value =
        data.Step_Fwupdate() ? image_version(data.options.binFlashFile) : QStringLiteral("0");
    for (const ResultColumn &r : kResults)
        columns[r.column].value = data.done(r.done_bit) ? QStringLiteral("Pass") : QStringLiteral("Fail");

    QVector<CsvColumn> ordered = columns;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const CsvColumn &a, const CsvColumn &b) { return a.index < b.index; });
    QStringList header_row, value_row;
    for (const CsvColumn &c : ordered) {
        if (!c.enabled)
            continue;
        header_row << c.header;
        value_row << c.value;
    }
    QCSV csv;
    csv.setWriteMode(1);
    return csv.write_raw({header_row, value_row}, csv_file_name(data.conf.serial), folder);
}
