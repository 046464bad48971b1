// The results store on real files: what is written reads back unchanged,
// an older store is brought forward, a newer one is refused untouched, a
// store that cannot be written says so, and the line's upload state hands
// out each row once, in order.
#include "store/stationstore.h"
#include "store/storeschema.h"
#include "tests/store/storetest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace
{

using storetest::raw;
using storetest::raw_value;
using storetest::sample_record;

class StationStoreTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        storetest::app();
        ASSERT_TRUE(m_dir.isValid());
    }

    QString file(const QString &name = StationStore::defaultFileName()) const { return m_dir.filePath(name); }

    QTemporaryDir m_dir;
};

// Text as an operator, a configuration file or a device may bring it:
// quotes, statement separators, comment marks, a NUL, line breaks, text
// beyond any column size, and characters outside Latin-1.
TEST_F(StationStoreTest, RecordWithHostileTextReadsBackUnchanged)
{
    ResultRecord r = sample_record(QStringLiteral("SN'; DROP TABLE results; --\"x\""));
    r.product = QStringLiteral("K27 \"Pro\"; 'quoted' -- /* */");
    r.label = QStringLiteral("Bridge #0\nsecond line\r\n\t");
    r.failure = QStringLiteral("Pg failed. ") + QString(300000, QLatin1Char(';')) + QChar(0) +
                QStringLiteral("after NUL ✓ 試験");
    r.usbPort = QString(5000, QLatin1Char('\''));
    r.csvFile = QStringLiteral("/w/csv_log/a,b\"c.csv");
    r.images.append(ImageUse{QStringLiteral("iso"), QStringLiteral("/w/iso/it's; \"here\".iso"), QString()});
    r.pass = false;
    r.stepsDone = QStringList{QStringLiteral("firmware")};

    StationStore store(QStringLiteral("t"));
    QString error;
    ASSERT_TRUE(store.open(file(), StationStore::Open::Create, &error)) << error.toStdString();
    EXPECT_EQ(store.schemaVersion(), storeschema::latestVersion());
    qint64 id = 0;
    ASSERT_TRUE(store.write(r, &id, &error)) << error.toStdString();
    store.close();

    // A second connection, as a later command would read it.
    StationStore reader(QStringLiteral("r"));
    ASSERT_TRUE(reader.open(file(), StationStore::Open::Existing, &error)) << error.toStdString();
    std::vector<StoredResult> rows;
    ASSERT_TRUE(reader.history({}, &rows, &error)) << error.toStdString();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, id);
    EXPECT_TRUE(rows[0].record == r);
    EXPECT_EQ(rows[0].record.failure, r.failure);
    EXPECT_EQ(rows[0].record.serial, r.serial);
    EXPECT_EQ(rows[0].record.images.size(), 3);
    EXPECT_FALSE(rows[0].sentAt.isValid());
    EXPECT_FALSE(rows[0].recordUuid.isEmpty());
    EXPECT_EQ(raw_value(file(), QStringLiteral("PRAGMA journal_mode")).toString(), QLatin1String("wal"));
}

// A field the engine could not know is stored as NULL, not as a text; a
// device that failed before any step finished is recorded all the same.
TEST_F(StationStoreTest, UnknownFieldsStayEmpty)
{
    ResultRecord r = sample_record(QString());
    r.icUuid.clear();
    r.firmwareBefore.clear();
    r.csvFile.clear();
    r.pass = false;
    r.stepsDone.clear();
    StationStore store(QStringLiteral("t"));
    QString error;
    ASSERT_TRUE(store.open(file(), StationStore::Open::Create, &error)) << error.toStdString();
    ASSERT_TRUE(store.write(r, nullptr, &error)) << error.toStdString();
    EXPECT_EQ(raw_value(file(), QStringLiteral("SELECT COUNT(*) FROM results WHERE serial IS NULL AND ic_uuid IS "
                                               "NULL AND firmware_before IS NULL AND csv_file IS NULL"))
                  .toInt(),
              1);
    std::vector<StoredResult> rows;
    ASSERT_TRUE(store.history({}, &rows, &error));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].record.serial.isEmpty());
    EXPECT_TRUE(rows[0].record.firmwareBefore.isEmpty());
    EXPECT_TRUE(rows[0].record.stepsDone.isEmpty());
}

// A store written by a build of layout 1 (as that build wrote it) is
// brought to the newest layout when opened: its rows stay, get their line
// id and count as not yet sent, and new rows follow them.
TEST_F(StationStoreTest, VersionOneStoreIsMigrated)
{
    raw(file(), {
                    QStringLiteral("CREATE TABLE results (id INTEGER PRIMARY KEY AUTOINCREMENT, run_id TEXT NOT NULL, "
                                   "station TEXT NOT NULL, backend TEXT NOT NULL, started_at TEXT, ended_at TEXT NOT "
                                   "NULL, ic_uuid TEXT, track_id TEXT, usb_port TEXT, label TEXT, product TEXT, serial "
                                   "TEXT, firmware_before TEXT, firmware_after TEXT, steps_selected TEXT NOT NULL, "
                                   "steps_done TEXT NOT NULL, outcome TEXT NOT NULL CHECK (outcome IN ('PASS', "
                                   "'FAIL')), failure TEXT NOT NULL, csv_file TEXT)"),
                    QStringLiteral("CREATE TABLE result_images (result_id INTEGER NOT NULL REFERENCES results(id) ON "
                                   "DELETE CASCADE, position INTEGER NOT NULL, role TEXT NOT NULL, path TEXT NOT NULL, "
                                   "sha256 TEXT, PRIMARY KEY (result_id, position))"),
                    QStringLiteral("CREATE INDEX results_by_serial ON results(serial)"),
                    QStringLiteral("CREATE INDEX results_by_ic_uuid ON results(ic_uuid)"),
                    QStringLiteral("CREATE INDEX results_by_ended ON results(ended_at)"),
                    QStringLiteral("INSERT INTO results (run_id, station, backend, started_at, ended_at, ic_uuid, "
                                   "serial, steps_selected, steps_done, outcome, failure) VALUES ('old-run', 'old', "
                                   "'linux', '2026-01-02T03:04:05.000Z', '2026-01-02T03:05:00.000Z', '0000ABCD', "
                                   "'OLD1', 'firmware', 'firmware', 'PASS', '')"),
                    QStringLiteral("INSERT INTO result_images VALUES (1, 0, 'normal', '/old/fw.bin', 'ff')"),
                    QStringLiteral("PRAGMA user_version = 1"),
                });

    StationStore store(QStringLiteral("t"));
    QString error;
    ASSERT_TRUE(store.open(file(), StationStore::Open::Create, &error)) << error.toStdString();
    EXPECT_EQ(store.schemaVersion(), 2);
    ASSERT_TRUE(store.write(sample_record(), nullptr, &error)) << error.toStdString();

    std::vector<StoredResult> rows;
    ASSERT_TRUE(store.unsent(10, &rows, &error)) << error.toStdString();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].record.serial, QLatin1String("OLD1"));
    EXPECT_EQ(rows[0].record.station, QLatin1String("old"));
    EXPECT_EQ(rows[0].record.startedAt, QDateTime(QDate(2026, 1, 2), QTime(3, 4, 5), Qt::UTC));
    ASSERT_EQ(rows[0].record.images.size(), 1);
    EXPECT_EQ(rows[0].record.images[0].path, QLatin1String("/old/fw.bin"));
    EXPECT_FALSE(rows[0].recordUuid.isEmpty());
    EXPECT_NE(rows[0].recordUuid, rows[1].recordUuid);
    EXPECT_EQ(rows[1].record.serial, QLatin1String("PK27000001"));
}

// A store of a newer layout belongs to a newer build: refused with a
// message, and not one byte of it changes (no journal mode switch either).
TEST_F(StationStoreTest, NewerStoreIsRefusedAndLeftAsItIs)
{
    raw(file(), {QStringLiteral("CREATE TABLE results (id INTEGER PRIMARY KEY, something_new TEXT)"),
                 QStringLiteral("INSERT INTO results VALUES (1, 'kept')"),
                 QStringLiteral("PRAGMA user_version = %1").arg(storeschema::latestVersion() + 1)});
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray before = f.readAll();
    f.close();

    StationStore store(QStringLiteral("t"));
    QString error;
    EXPECT_FALSE(store.open(file(), StationStore::Open::Create, &error));
    EXPECT_TRUE(error.contains(QLatin1String("newer version"))) << error.toStdString();
    EXPECT_FALSE(store.isOpen());
    EXPECT_FALSE(store.write(sample_record(), nullptr, &error));

    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), before);
    EXPECT_FALSE(QFile::exists(file() + QStringLiteral("-wal")));
}

struct UnwritableCase {
    const char *name;
    // Makes the store at `path` impossible to write; false: not possible
    // for this user (the case is skipped).
    bool (*make)(const QString &path);
    const char *message;
};

const UnwritableCase kUnwritable[] = {
    {"directory_at_the_path", [](const QString &p) { return QDir().mkpath(p); }, "not a file"},
    {"folder_is_a_file",
     [](const QString &p) {
         QFile f(QFileInfo(p).absolutePath());
         return QDir().mkpath(QFileInfo(f.fileName()).absolutePath()) && f.open(QIODevice::WriteOnly);
     },
     "folder does not exist"},
    {"not_a_database",
     [](const QString &p) {
         QFile f(p);
         return QDir().mkpath(QFileInfo(p).absolutePath()) && f.open(QIODevice::WriteOnly) &&
                f.write(QByteArray(4096, 'x')) == 4096;
     },
     "cannot be read as an SQLite database"},
    {"read_only_folder",
     [](const QString &p) {
#ifdef _WIN32
         // Windows does not keep anyone out of a folder by its read-only flag.
         (void)p;
         return false;
#else
         // The superuser writes into a read-only folder all the same.
         if (::geteuid() == 0)
             return false;
#endif
         const QString folder = QFileInfo(p).absolutePath();
         return QDir().mkpath(folder) && QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner);
     },
     "cannot be"},
};

class UnwritableStoreTest : public StationStoreTest, public ::testing::WithParamInterface<UnwritableCase>
{
protected:
    void TearDown() override
    {
        QFile::setPermissions(file(QStringLiteral("sub")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

TEST_P(UnwritableStoreTest, IsReportedAsAnError)
{
    const QString path = file(QStringLiteral("sub/") + StationStore::defaultFileName());
    if (!GetParam().make(path))
        GTEST_SKIP() << "cannot be set up for this user";
    StationStore store(QStringLiteral("t"));
    QString error;
    const bool opened = store.open(path, StationStore::Open::Create, &error);
    EXPECT_FALSE(opened && store.write(sample_record(), nullptr, &error));
    EXPECT_TRUE(error.contains(QLatin1String(GetParam().message))) << error.toStdString();
    EXPECT_TRUE(error.contains(path)) << error.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableStoreTest, ::testing::ValuesIn(kUnwritable),
                         [](const ::testing::TestParamInfo<UnwritableCase> &c) { return std::string(c.param.name); });

// A row goes to the line once: the unsent rows come oldest first, and a
// row marked sent is neither listed nor marked again.
TEST_F(StationStoreTest, UnsentRowsComeInOrderAndAreMarkedOnce)
{
    StationStore store(QStringLiteral("t"));
    QString error;
    ASSERT_TRUE(store.open(file(), StationStore::Open::Create, &error)) << error.toStdString();
    qint64 ids[3] = {};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(store.write(sample_record(QStringLiteral("S%1").arg(i)), &ids[i], &error));

    bool marked = false;
    ASSERT_TRUE(store.markSent(ids[1], QDateTime::currentDateTimeUtc(), &marked, &error));
    EXPECT_TRUE(marked);
    ASSERT_TRUE(store.markSent(ids[1], QDateTime::currentDateTimeUtc(), &marked, &error));
    EXPECT_FALSE(marked);

    std::vector<StoredResult> rows;
    ASSERT_TRUE(store.unsent(10, &rows, &error));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, ids[0]);
    EXPECT_EQ(rows[1].id, ids[2]);
    ASSERT_TRUE(store.unsent(1, &rows, &error));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].id, ids[0]);
}

// A store file removed while the station runs: the next row goes into a
// new file at the same place, not into the removed one.
TEST_F(StationStoreTest, RemovedFileIsMadeAgainForTheNextRow)
{
    StationStore store(QStringLiteral("t"));
    QString error;
    ASSERT_TRUE(store.open(file(), StationStore::Open::Create, &error)) << error.toStdString();
    ASSERT_TRUE(store.write(sample_record(QStringLiteral("A")), nullptr, &error));
    for (const char *suffix : {"", "-wal", "-shm"})
        QFile::remove(file() + QLatin1String(suffix));
    ASSERT_TRUE(store.write(sample_record(QStringLiteral("B")), nullptr, &error)) << error.toStdString();
    store.close();
    EXPECT_EQ(raw_value(file(), QStringLiteral("SELECT group_concat(serial) FROM results")).toString(),
              QLatin1String("B"));
}

// History by serial, by IC UUID (any case, with "0x") and by time; pass
// rates by station, product and local day.
TEST_F(StationStoreTest, HistoryFiltersAndPassRates)
{
    qputenv("TZ", "UTC");
    tzset();
    StationStore store(QStringLiteral("t"));
    QString error;
    ASSERT_TRUE(store.open(file(), StationStore::Open::Create, &error)) << error.toStdString();
    struct Row {
        const char *serial, *uuid, *station, *product, *ended;
        bool pass;
    } rows[] = {
        {"A1", "0000AAAA", "s1", "K27", "2026-12-14T10:00:00", true},
        {"A1", "0000AAAA", "s1", "K27", "2026-12-15T10:00:00", false},
        {"B1", "0000BBBB", "s2", "K27", "2026-12-15T11:00:00", true},
        {nullptr, "0000CCCC", "s2", nullptr, "2026-12-16T09:00:00", false},
    };
    for (const Row &row : rows) {
        ResultRecord r = sample_record(row.serial ? QString::fromLatin1(row.serial) : QString());
        r.icUuid = QString::fromLatin1(row.uuid);
        r.station = QString::fromLatin1(row.station);
        r.product = row.product ? QString::fromLatin1(row.product) : QString();
        r.endedAt = QDateTime::fromString(QString::fromLatin1(row.ended), Qt::ISODate);
        r.endedAt.setTimeSpec(Qt::UTC);
        r.pass = row.pass;
        ASSERT_TRUE(store.write(r, nullptr, &error)) << error.toStdString();
    }

    const auto serials = [&](const StationStore::HistoryFilter &f) {
        std::vector<StoredResult> out;
        EXPECT_TRUE(store.history(f, &out, &error)) << error.toStdString();
        QStringList s;
        for (const StoredResult &r : out)
            s << (r.record.serial.isEmpty() ? QStringLiteral("-") : r.record.serial);
        return s.join(QLatin1Char(' '));
    };
    EXPECT_EQ(serials({QStringLiteral("A1"), QString(), QDateTime()}), QLatin1String("A1 A1"));
    EXPECT_EQ(serials({QString(), QStringLiteral("0x0000bbbb"), QDateTime()}), QLatin1String("B1"));
    EXPECT_EQ(serials({QString(), QString(), QDateTime(QDate(2026, 12, 15), QTime(10, 30), Qt::UTC)}),
              QLatin1String("B1 -"));
    EXPECT_EQ(serials({QStringLiteral("A1"), QStringLiteral("0000BBBB"), QDateTime()}), QLatin1String(""));
    EXPECT_EQ(serials({QStringLiteral("' OR 1=1 --"), QString(), QDateTime()}), QLatin1String(""));

    const auto rates = [&](StationStore::Grouping by) {
        std::vector<StationStore::PassRate> out;
        EXPECT_TRUE(store.passRates(by, &out, &error)) << error.toStdString();
        QStringList s;
        for (const auto &r : out)
            s << QStringLiteral("%1:%2/%3").arg(r.key).arg(r.passed).arg(r.total);
        return s.join(QLatin1Char(' '));
    };
    EXPECT_EQ(rates(StationStore::Grouping::Station), QLatin1String("s1:1/2 s2:1/2"));
    EXPECT_EQ(rates(StationStore::Grouping::Product), QLatin1String(":0/1 K27:2/3"));
    EXPECT_EQ(rates(StationStore::Grouping::Day), QLatin1String("2026-12-14:1/1 2026-12-15:1/2 2026-12-16:0/1"));
}

} // namespace
