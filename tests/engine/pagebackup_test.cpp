// The page backup file: its name, and that only an intact copy is restored.
#include "app/engine/pagebackup.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <array>

namespace
{

using Page = std::array<std::uint8_t, PageBackup::kPageLength>;

// The UUID is written as eight lower-case hex digits padded with zeros. Both 0 and 0xFFFFFFFF
// count as no UUID and fall back to the track id; with that 0 as well, there is nothing to name
// the file by and the backup is invalid.
TEST(PageBackup, NamedByIcUuidElseTrackId)
{
    EXPECT_TRUE(PageBackup("/w", 0x00ABCDEF, 7).path().endsWith("/pg_backup_uuid_00abcdef.bin"));
    EXPECT_TRUE(PageBackup("/w", 0xFFFFFFFF, 0x42).path().endsWith("/pg_backup_track_00000042.bin"));
    EXPECT_TRUE(PageBackup("/w", 0, 0x42).path().endsWith("/pg_backup_track_00000042.bin"));
    EXPECT_FALSE(PageBackup("/w", 0xFFFFFFFF, 0).valid());
}

// A backup that was cut short or changed on disk is never handed back.
TEST(PageBackup, OnlyAnIntactCopyLoads)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const PageBackup backup(dir.path(), 0x1234, 0);
    Page page{};
    // A varied pattern, so bytes that are moved or lost show up in the comparison.
    for (std::size_t i = 0; i < page.size(); ++i)
        page[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Page out{};
    EXPECT_FALSE(backup.load(out.data()));
    ASSERT_TRUE(backup.save(page.data()));
    ASSERT_TRUE(backup.load(out.data()));
    EXPECT_EQ(out, page);

    QFile file(backup.path());
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    const QByteArray whole = file.readAll();
    struct Damage {
        const char *what;
        QByteArray bytes;
    };
    // One changed bit keeps the length right, so only a check of the contents can refuse this
    // copy.
    QByteArray flipped = whole;
    flipped[100] = static_cast<char>(flipped[100] ^ 1);
    const Damage damages[] = {
        {"short", whole.left(2048)}, {"flipped byte", flipped}, {"longer", whole + "x"}};
    for (const Damage &d : damages) {
        SCOPED_TRACE(d.what);
        file.resize(0);
        file.seek(0);
        file.write(d.bytes);
        // The bytes must leave QFile's buffer before load() reads the file by its path.
        file.flush();
        EXPECT_FALSE(backup.load(out.data()));
    }
    file.close();
    EXPECT_TRUE(backup.remove());
    EXPECT_FALSE(backup.exists());
}

TEST(PageBackup, BlankMeansErasedOrEmpty)
{
    Page page;
    page.fill(0xFF);
    EXPECT_TRUE(PageBackup::is_blank(page.data(), page.size()));
    page.fill(0x00);
    EXPECT_TRUE(PageBackup::is_blank(page.data(), page.size()));
    // A single 0xFF among zeros is enough: blank means one of the two values throughout, not a mix
    // of both.
    page[2047] = 0xFF;
    EXPECT_FALSE(PageBackup::is_blank(page.data(), page.size()));
}

} // namespace
