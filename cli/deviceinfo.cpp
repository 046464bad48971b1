/*
 * Renders a device record and its query result in two forms: JSON objects, where a missing value
 * is null, and a text table, where it reads "n/a". device_listing extends the object made by
 * device_identity. The table takes its IDs through the same functions as the JSON, so both forms
 * agree on when an ID is missing. device_matches works on the same record fields, so a label, path
 * or IC UUID copied from the output can select a device.
 */
#include "cli/deviceinfo.h"

#include <QJsonArray>

#include <algorithm>

namespace
{

// Zeros fill the number up to eight digits: 0x1A2B becomes "00001A2B".
QString hex8(std::uint32_t v)
{
    return QStringLiteral("%1").arg(v, 8, 16, QLatin1Char('0')).toUpper();
}

QString plain(const std::string &text)
{
    return text.empty() ? QStringLiteral("n/a") : QString::fromStdString(text);
}

// Meant for the two ID functions, which return null or a string; toString() would give an empty
// text for a value of another type.
QString column(const QJsonValue &v)
{
    return v.isNull() ? QStringLiteral("n/a") : v.toString();
}

} // namespace

QJsonValue json_text(const std::string &text)
{
    // Both signs of a missing text become null, so a script has one case to test.
    if (text.empty() || text == "n/a")
        return QJsonValue::Null;
    return QString::fromStdString(text);
}

QJsonValue json_text(const std::wstring &text)
{
    if (text.empty() || text == L"n/a")
        return QJsonValue::Null;
    return QString::fromStdWString(text);
}

QJsonValue json_ic_uuid(const Dlist::DEVICE_INF &dev)
{
    // The role is tested before its value is read, so a stored 0 is a real IC UUID and comes out
    // as "00000000".
    if (!dev.hasRole(Dlist::RoleIcUuid))
        return QJsonValue::Null;
    const std::uint32_t uuid = dev.roleValue(Dlist::RoleIcUuid);
    return uuid == Dlist::kIcUuidUnknown ? QJsonValue(QJsonValue::Null) : QJsonValue(hex8(uuid));
}

QJsonValue json_track_id(const Dlist::DEVICE_INF &dev)
{
    // No role test here, because 0 already stands for "none".
    const std::uint32_t id = dev.roleValue(Dlist::RoleTrackId);
    return id == 0 ? QJsonValue(QJsonValue::Null) : QJsonValue(hex8(id));
}

QJsonObject device_identity(const Dlist::DEVICE_INF &dev, int index)
{
    // A missing value is stored as null and its key stays in the object, so the set of keys is the
    // same for every device.
    QJsonObject o;
    o[QStringLiteral("index")] = index;
    o[QStringLiteral("label")] = json_text(dev.userData(Dlist::RoleDeviceName));
    o[QStringLiteral("device_path")] = json_text(dev.userData(Dlist::RoleDevicePath));
    o[QStringLiteral("ic_uuid")] = json_ic_uuid(dev);
    o[QStringLiteral("track_id")] = json_track_id(dev);
    return o;
}

QJsonObject device_listing(const Dlist::DEVICE_INF &dev, int index, const FLASH_INF &inf)
{
    QJsonObject o = device_identity(dev, index);
    o[QStringLiteral("schema")] = kCliJsonSchema;
    o[QStringLiteral("device_name")] = json_text(inf.device_name);
    o[QStringLiteral("boot_mode")] = json_text(inf.boot_mode);
    o[QStringLiteral("firmware_version")] = json_text(inf.fw_ver);
    o[QStringLiteral("firmware_date")] = json_text(inf.fw_build_date);
    o[QStringLiteral("model")] = json_text(inf.ic_model);
    o[QStringLiteral("package")] = json_text(inf.ic_pkg_type);
    o[QStringLiteral("link_speed")] = json_text(inf.usb_link_speed);
    // Three states: a text that is neither "true" nor "false" becomes null, so that an unknown
    // setting is not reported as false.
    o[QStringLiteral("force_usb2")] = inf.disconn_force_usb2 == "true"    ? QJsonValue(true)
                                      : inf.disconn_force_usb2 == "false" ? QJsonValue(false)
                                                                          : QJsonValue(QJsonValue::Null);
    QJsonArray page;
    // Items that could not be read stay in the array with a null text, while the table leaves out
    // those that read "n/a".
    for (const PGRecord &item : inf.items) {
        QJsonObject p;
        p[QStringLiteral("id")] = item.id;
        p[QStringLiteral("key")] = QString::fromStdString(item.name);
        p[QStringLiteral("type")] = item.type;
        p[QStringLiteral("text")] = json_text(item.text);
        page.append(p);
    }
    o[QStringLiteral("page")] = page;
    QJsonObject volume;
    volume[QStringLiteral("drive")] = json_text(inf.drive_letter);
    volume[QStringLiteral("label")] = json_text(inf.volume_label);
    volume[QStringLiteral("file_system")] = json_text(inf.file_system);
    volume[QStringLiteral("partition_style")] = json_text(inf.partition_style);
    o[QStringLiteral("volume")] = volume;
    return o;
}

QString device_table(const std::vector<ListedDevice> &devices)
{
    const QStringList headers = {
        QStringLiteral("#"),        QStringLiteral("Label"),    QStringLiteral("Path"),
        QStringLiteral("Boot"),     QStringLiteral("Firmware"), QStringLiteral("Date"),
        QStringLiteral("Model"),    QStringLiteral("Link"),     QStringLiteral("IC UUID"),
        QStringLiteral("Track ID"), QStringLiteral("Volume")};
    std::vector<QStringList> rows;
    int n = 0;
    for (const ListedDevice &d : devices) {
        const FLASH_INF &inf = d.inf;
        QString volume = QString::fromStdString(inf.drive_letter);
        // Without a drive the cell is just "n/a". With drive_letter "E:" it can read: E: NTFS
        // "DATA" GPT.
        if (inf.drive_letter != "n/a")
            volume += QStringLiteral(" ") + QString::fromStdWString(inf.file_system) + QStringLiteral(" \"") +
                      QString::fromStdWString(inf.volume_label) + QStringLiteral("\" ") +
                      QString::fromStdWString(inf.partition_style);
        // The cells must match the headers in number and order, because the width loop below
        // indexes every row by header column.
        rows.push_back({QString::number(++n), plain(d.dev->userData(Dlist::RoleDeviceName)),
                        plain(d.dev->userData(Dlist::RoleDevicePath)), plain(inf.boot_mode),
                        plain(inf.fw_ver), plain(inf.fw_build_date), plain(inf.ic_model),
                        plain(inf.usb_link_speed), column(json_ic_uuid(*d.dev)),
                        column(json_track_id(*d.dev)), volume});
    }
    // The widths need all rows, so the rows are built first and printed later. Starting from the
    // header keeps the columns right when there are no devices.
    std::vector<int> width(headers.size());
    for (int c = 0; c < headers.size(); ++c) {
        width[c] = headers[c].size();
        for (const QStringList &r : rows)
            width[c] = std::max(width[c], static_cast<int>(r[c].size()));
    }
    auto line = [&](const QStringList &cells) {
        QString out;
        // Two blanks separate the columns: a widest cell of 9 characters gives a column of 11. The
        // last cell is not padded, so lines do not end in blanks.
        for (int c = 0; c < cells.size(); ++c)
            out += c + 1 < cells.size() ? cells[c].leftJustified(width[c] + 2) : cells[c];
        return out + QLatin1Char('\n');
    };
    QString out = line(headers);
    for (const QStringList &r : rows)
        out += line(r);
    // Counts again over the same list in the same order, so "2 page:" belongs to the row with # 2.
    n = 0;
    for (const ListedDevice &d : devices) {
        ++n;
        QStringList items;
        for (const PGRecord &item : d.inf.items)
            if (item.text != "n/a")
                items << QString::fromStdString(item.name) + QLatin1Char('=') +
                             QString::fromStdString(item.text).trimmed();
        out += QStringLiteral("\n%1 page: %2\n")
                   .arg(n)
                   .arg(items.isEmpty() ? QStringLiteral("n/a") : items.join(QStringLiteral(", ")));
    }
    return out;
}

bool device_matches(const Dlist::DEVICE_INF &dev, const QString &name)
{
    // Label and path must match exactly, including case. They are tried before the hex reading, so
    // a label made of hex digits still works as a label.
    if (name == QString::fromStdString(dev.userData(Dlist::RoleDeviceName)) ||
        name == QString::fromStdString(dev.userData(Dlist::RoleDevicePath)))
        return true;
    QString hex = name;
    if (hex.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        hex = hex.mid(2);
    bool ok = false;
    const uint value = hex.toUInt(&ok, 16);
    const QJsonValue uuid = json_ic_uuid(dev);
    // toUInt gives 0 for a text that is no hex number, so without ok such a name would match the
    // IC UUID 00000000. Comparing numbers makes "1a2b", "0x1A2B" and "00001A2B" equal. A device
    // whose IC UUID is null cannot be named this way.
    return ok && !uuid.isNull() && value == uuid.toString().toUInt(nullptr, 16);
}
