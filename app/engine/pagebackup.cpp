/*
 * Keeps a copy of a device's parameter page in a file named after the device. The constructor
 * forms the path from the UUID or else the track ID, and the file methods return false when there
 * is no valid path. save() and load() share one layout, the page followed by its CRC-32 in four
 * bytes, so a change to one needs the same change in the other.
 */
#include "app/engine/pagebackup.h"

#include "bridge/crc32.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <algorithm>

namespace
{

constexpr std::uint32_t kIcUuidUnknown = 0xFFFFFFFF;

// Low byte first whatever the host's byte order: 0x12345678 is stored as 78 56 34 12.
void put_le32(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t get_le32(const std::uint8_t *p)
{
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
           std::uint32_t{p[3]} << 24;
}

} // namespace

PageBackup::PageBackup(const QString &folder, std::uint32_t icUuid, std::uint32_t trackId)
{
    QString name;
    if (icUuid != kIcUuidUnknown && icUuid != 0)
        name = QStringLiteral("pg_backup_uuid_%1.bin").arg(icUuid, 8, 16, QLatin1Char('0'));
    else if (trackId != 0)
        name = QStringLiteral("pg_backup_track_%1.bin").arg(trackId, 8, 16, QLatin1Char('0'));
    if (!name.isEmpty())
        m_path = QDir(folder).filePath(name);
}

bool PageBackup::exists() const
{
    return valid() && QFile::exists(m_path);
}

bool PageBackup::save(const std::uint8_t *page) const
{
    if (!valid() || !page)
        return false;
    std::vector<std::uint8_t> bytes(page, page + kPageLength);
    bytes.resize(kPageLength + 4);
    put_le32(bytes.data() + kPageLength, crc32_continue(0, page, kPageLength));
    // An earlier backup stays intact until commit() replaces it.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const auto n =
        file.write(reinterpret_cast<const char *>(bytes.data()), static_cast<qint64>(bytes.size()));
    if (n != static_cast<qint64>(bytes.size())) {
        file.cancelWriting();
        return false;
    }
    return file.commit();
}

bool PageBackup::load(std::uint8_t *page) const
{
    if (!valid() || !page)
        return false;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // Asks for one byte more than a backup has, so that a file that is too long fails the size
    // test as well.
    const QByteArray data = file.read(kPageLength + 5);
    if (data.size() != static_cast<int>(kPageLength + 4))
        return false;
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(data.constData());
    if (crc32_continue(0, bytes, kPageLength) != get_le32(bytes + kPageLength))
        return false;
    // The caller's buffer is touched only after size and checksum have passed.
    std::copy_n(bytes, kPageLength, page);
    return true;
}

bool PageBackup::remove() const
{
    if (!valid())
        return false;
    // A file that is already gone counts as removed.
    return !QFile::exists(m_path) || QFile::remove(m_path);
}

bool PageBackup::is_blank(const std::uint8_t *page, std::uint32_t length)
{
    if (!page || length == 0)
        return true;
    const bool ff = std::all_of(page, page + length, [](std::uint8_t b) { return b == 0xFF; });
    // The page must be uniform: a mix of 0xFF and 0x00 bytes is not blank.
    return ff || std::all_of(page, page + length, [](std::uint8_t b) { return b == 0x00; });
}
