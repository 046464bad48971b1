/*
 * Turns the outcome of one device's update into a CSV file of two rows, headers above values.
 * csv_prepare lays out the columns before the update, and csv_write fills them from the run's data
 * and done bits, picks a file name and writes the rows. The name depends on what lies in the
 * folder and on the owners index, so reading the index, choosing the name, recording it and
 * writing the CSV all happen under one mutex and one lock file.
 */
#include "app/engine/csvlog.h"

#include "bridge/sptiupdate.h"
#include "qtwidgets/qcsv/qcsv.h"

#include "common/log.h"

#include <QDir>
#include <QFile>
#include <QLockFile>
#include <QMap>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <mutex>

namespace
{

// The values index data.csv_columns and the two arrays in csv_prepare, so a new column needs an
// entry at the same position in both. ColCount stays last because it gives their size.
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
// The columns before ColFwResult are missing here because they hold texts, not the outcome of a
// step.
const ResultColumn kResults[] = {
    {ColFwResult, donebits::Firmware},   {ColLedResult, donebits::Led},
    {ColPgResult, donebits::Page},       {ColIsoResult, donebits::Iso},
    {ColFormatResult, donebits::Format}, {ColPreloadResult, donebits::Preload},
    {ColMbrResult, donebits::ShadowMbr},
};

// Takes the part of a name before its first dot, since Windows reserves a device name with any
// extension too.
bool reserved_device_name(const QString &base)
{
    static const char *const names[] = {"CON", "PRN", "AUX", "NUL"};
    for (const char *n : names) {
        if (base.compare(QLatin1String(n), Qt::CaseInsensitive) == 0)
            return true;
    }
    // "com7" has four characters, ends in a non-zero digit and has the stem "com", so it is
    // reserved; "COM0" and "COM10" are not.
    if (base.size() == 4 && base.at(3).isDigit() && base.at(3) != QLatin1Char('0')) {
        const QString stem = base.left(3);
        return stem.compare(QLatin1String("COM"), Qt::CaseInsensitive) == 0 ||
               stem.compare(QLatin1String("LPT"), Qt::CaseInsensitive) == 0;
    }
    return false;
}

// Gives an empty text when no version can be read from the image, which leaves the cell empty.
QString image_version(const QString &path)
{
    SptiUpdate update;
    int major = 0, minor = 0, patch = 0;
    if (update.get_fw_ver_from_bin(path.toUtf8().toStdString(), &major, &minor, &patch) != 0)
        return QString();
    return fw_version_text(major, minor, patch);
}

const char *const kOwnersFile = ".owners";
const char *const kOwnersLock = ".owners.lock";

// The owners index: one line per file, "<file name>\t<device id>".
QMap<QString, QString> read_owners(const QString &path)
{
    // A missing or unreadable index gives an empty map. Each file already in the folder then
    // counts as not the device's own, and choose_file goes round it.
    QMap<QString, QString> owners;
    QFile file(path);
    // Read as bytes: text mode would drop every carriage return, also one
    // inside a name, and make the line name another file. A line may end
    // in "\r\n" as an editor on another platform writes it.
    if (!file.open(QIODevice::ReadOnly))
        return owners;
    for (QByteArray line : file.readAll().split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        // A line this tool cannot have written (a NUL, bytes that are not
        // UTF-8) names no owner: read as text it would turn into another
        // entry (cut at the NUL, or with replacement characters), and a
        // device could be taken for the owner of a file that is not its own.
        const QString text = QString::fromUtf8(line.constData(), line.size());
        if (line.contains('\0') || text.toUtf8() != line)
            continue;
        const int tab = text.indexOf(QLatin1Char('\t'));
        // Drops lines without a tab (-1) or with an empty name (0), among them the empty piece
        // after the last line feed. When a name occurs twice, the later line wins.
        if (tab > 0)
            owners.insert(text.left(tab), text.mid(tab + 1));
    }
    return owners;
}

// QSaveFile puts the new text in place only at commit(), so a failed write leaves the previous
// index as it was. Nothing is escaped: names rely on csv_file_name having replaced tabs and line
// feeds.
bool write_owners(const QString &path, const QMap<QString, QString> &owners)
{
    QByteArray text;
    for (auto it = owners.cbegin(); it != owners.cend(); ++it)
        text += it.key().toUtf8() + '\t' + it.value().toUtf8() + '\n';
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    if (file.write(text) != text.size()) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

// The file for the device: the first candidate that does not exist or is
// the device's own.
QString choose_file(const QDir &dir, const QMap<QString, QString> &owners, const QString &base,
                    const QString &deviceId)
{
    const auto usable = [&](const QString &name) {
        if (!QFileInfo::exists(dir.filePath(name)))
            return true;
        // owners.value() is empty for a file without an entry, so an empty device ID would match
        // it; the isEmpty() test keeps such a device from taking over an existing file.
        return !deviceId.isEmpty() && owners.value(name) == deviceId;
    };
    if (usable(base))
        return base;
    QString stem = base;
    stem.chop(4); // ".csv"
    // For a base that is already the ID, such as "uuid_0A1B2C3D.csv", the ID is not added again
    // and the numbering starts at once with "uuid_0A1B2C3D_2.csv".
    if (!deviceId.isEmpty() && !stem.endsWith(deviceId)) {
        stem += QLatin1Char('_') + deviceId;
        if (usable(stem + QStringLiteral(".csv")))
            return stem + QStringLiteral(".csv");
    }
    // Tries the numbers 2 to 9999. When all are taken the result is empty, which csv_write reports
    // as a failure.
    for (int n = 2; n < 10000; ++n) {
        const QString name = QStringLiteral("%1_%2.csv").arg(stem).arg(n);
        if (usable(name))
            return name;
    }
    return QString();
}

// Keeps the writers of one CSV folder apart: the threads of this process
// by a mutex, other processes by a lock file in the folder.
std::mutex &folder_mutex()
{
    // One mutex serves all folders, so writers of different folders also wait for each other.
    static std::mutex m;
    return m;
}

} // namespace

QString csv_device_id(std::uint32_t icUuid, std::uint32_t trackId)
{
    const auto hex8 = [](std::uint32_t v) {
        return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
    };
    // Zero and all ones count as no UUID, and the track ID is used instead. 0x0A1B2C3D gives
    // "uuid_0A1B2C3D": only the digits are put in upper case, and they are padded to eight so that
    // IDs compare as text.
    if (icUuid != 0xFFFFFFFFu && icUuid != 0)
        return QStringLiteral("uuid_") + hex8(icUuid);
    if (trackId != 0)
        return QStringLiteral("track_") + hex8(trackId);
    return QString();
}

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
    // Runs after the single characters are replaced: "A/..B" becomes "A_..B" and then "A___B".
    safe.replace(QLatin1String(".."), QLatin1String("__"));
    // Looks only at the part before the first dot, because adding ".csv" does not free a reserved
    // name: "nul.5" becomes "_nul.5.csv".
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
    // Same order as Column. A column switched off keeps its place in the vector, so the Column
    // values stay valid as indexes; csv_write leaves it out of the file.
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

int csv_write(QFwUpdateData &data, const QString &deviceId, const QDate &today, const QString &folder,
              QString *path)
{
    // The indexing below needs exactly ColCount columns. When they are built only here, the
    // version read from the device is not known, and its cell stays empty unless the firmware step
    // runs.
    if (data.csv_columns.size() != ColCount)
        csv_prepare(data, QString());
    QVector<CsvColumn> &columns = data.csv_columns;
    columns[ColDate].value = today.toString(QStringLiteral("M/d/yyyy"));
    columns[ColProduct].value = data.conf.product;
    columns[ColSerial].value = data.conf.serial;
    columns[ColWriteVersion].value =
        data.Step_Fwupdate() ? image_version(data.options.binFlashFile) : QStringLiteral("0");
    // An enabled step that was never reached has no done bit and reads "Fail". Steps that were not
    // selected get a value too, but their columns are skipped below.
    for (const ResultColumn &r : kResults)
        columns[r.column].value = data.done(r.done_bit) ? QStringLiteral("Pass") : QStringLiteral("Fail");

    // Sorts a copy, because data.csv_columns must stay in Column order for the next access by
    // position. Columns with equal indexes keep their order.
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

    QDir dir(folder);
    if (!dir.exists() && !dir.mkpath(QStringLiteral("."))) {
        MP_LOG_W(LogLevel::Critical, L"csv_write", L"Make folder %ls failed.", folder.toStdWString().c_str());
        return -1;
    }
    const QString base = data.serial_written  ? csv_file_name(data.conf.serial)
                         : deviceId.isEmpty() ? QStringLiteral("unknown.csv")
                                              : csv_file_name(deviceId);

    // Both locks are held until the function returns, past the writing of the CSV. Released
    // earlier, another writer could still find the chosen name free. Their destructors release
    // them on each return path, the lock file first.
    std::lock_guard<std::mutex> inProcess(folder_mutex());
    QLockFile lock(dir.filePath(QLatin1String(kOwnersLock)));
    // Zero turns off expiry by age; with the default of 30 seconds another process could take the
    // lock from a slow writer.
    lock.setStaleLockTime(0);
    if (!lock.lock()) {
        MP_LOG_W(LogLevel::Critical, L"csv_write", L"Lock %ls failed.",
                 dir.filePath(QLatin1String(kOwnersLock)).toStdWString().c_str());
        return -1;
    }
    const QString ownersPath = dir.filePath(QLatin1String(kOwnersFile));
    QMap<QString, QString> owners = read_owners(ownersPath);
    const QString name = choose_file(dir, owners, base, deviceId);
    if (name.isEmpty()) {
        MP_LOG_W(LogLevel::Critical, L"csv_write", L"No free file name for %ls in %ls.",
                 base.toStdWString().c_str(), folder.toStdWString().c_str());
        return -1;
    }
    // The file is recorded as the device's before it is written, so that a
    // file on disk never lacks its owner.
    if (owners.value(name) != deviceId || !owners.contains(name)) {
        // An empty ID is recorded as well, and contains() tells that entry from a missing one. It
        // gives no claim to the file: after "unknown.csv" the next device without an identity gets
        // "unknown_2.csv".
        owners.insert(name, deviceId);
        if (!write_owners(ownersPath, owners)) {
            MP_LOG_W(LogLevel::Critical, L"csv_write", L"Write %ls failed.",
                     ownersPath.toStdWString().c_str());
            return -1;
        }
    }
    QCSV csv;
    csv.setWriteMode(1);
    // If this fails the entry in the index stays, and a device with an identity finds the same
    // name usable the next time.
    const int rc = csv.write_raw({header_row, value_row}, name, folder);
    if (rc == 0 && path)
        *path = QFileInfo(dir.filePath(name)).absoluteFilePath();
    return rc;
}
