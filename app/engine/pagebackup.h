// A copy of a bridge's parameter page on disk, kept while a firmware write
// puts the page at risk.
//
// The file lives in the working directory and is named by the bridge's IC
// UUID ("pg_backup_uuid_XXXXXXXX.bin"), or by its track ID when the eFuse
// could not be read ("pg_backup_track_XXXXXXXX.bin"). It holds the 2048 page
// bytes followed by their CRC-32 (little-endian), and is written whole
// through a temporary file, so that a cut during the save never leaves a torn
// copy. A backup exists only between a save and the moment the page has been
// written back and read back equal; one that is found later therefore is
// newer than the device's last success.
#pragma once

#include <QString>

#include <cstdint>
#include <vector>

class PageBackup
{
public:
    static constexpr std::uint32_t kPageLength = 2048;

    // The backup of the bridge with these identities inside `folder`. With
    // neither identity known the backup is invalid and every operation fails.
    PageBackup(const QString &folder, std::uint32_t icUuid, std::uint32_t trackId);

    bool valid() const { return !m_path.isEmpty(); }
    const QString &path() const { return m_path; }

    bool exists() const;
    // Writes the page (kPageLength bytes); false when it could not be written.
    bool save(const std::uint8_t *page) const;
    // Reads the page into `page` (kPageLength bytes); false when there is no
    // backup, it has the wrong size or its checksum does not match.
    bool load(std::uint8_t *page) const;
    // True when the file is gone afterwards.
    bool remove() const;

    // A page that holds nothing: every byte 0xFF (erased flash) or every byte
    // 0x00 (the first record id 0 ends the page at once).
    static bool is_blank(const std::uint8_t *page, std::uint32_t length);

private:
    QString m_path;
};
