/*
 * Keeps update results in one SQLite file and reads them back as history, pass rates and rows
 * waiting to be sent. open() comes first: it probes an existing file read-only, sets up the
 * connection, brings the layout up to date and remembers the file's identity. write() compares
 * that identity before each insert and reopens the path if another file is there. Reads of whole
 * records go through read_rows(), whose column positions follow kColumns. A row counts as unsent
 * while its sent_at is NULL, until markSent() fills it.
 */
#include "store/stationstore.h"

#include "store/storeschema.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace
{

const char *const kDriver = "QSQLITE";

// Rows stay readable while a writer of another process holds the file this
// long at most; a write waits as long for another writer.
const char *const kBusyTimeout = "QSQLITE_BUSY_TIMEOUT=10000";

// Null and empty texts both become a typed NULL, so queries have one form of "unknown" to deal
// with.
QVariant text_or_null(const QString &text)
{
    return text.isEmpty() ? QVariant(QVariant::String) : QVariant(text);
}

// Writes UTC in a fixed-width form, so comparing the texts also compares the times; the `since`
// filter of history() depends on this. For example, 14:05:00.250 at two hours ahead of UTC is
// stored with the time part "T12:05:00.250Z".
QVariant time_or_null(const QDateTime &t)
{
    return t.isValid() ? QVariant(t.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ")))
                       : QVariant(QVariant::String);
}

QDateTime time_of(const QVariant &v)
{
    if (v.isNull())
        return QDateTime();
    QDateTime t = QDateTime::fromString(v.toString(), Qt::ISODateWithMs);
    return t.toUTC();
}

// Prefers SQLite's own message and puts the driver's in front only when it adds something. "Unable
// to fetch row" and "disk I/O error" become "Unable to fetch row: disk I/O error"; a driver text
// already contained in the other is dropped.
QString error_text(const QSqlError &e)
{
    const QString db = e.databaseText();
    const QString driver = e.driverText();
    if (db.isEmpty())
        return driver;
    if (driver.isEmpty() || db.contains(driver))
        return db;
    return driver + QStringLiteral(": ") + db;
}

// Gets the pair of numbers that identifies the file now at `path`, following the name and not any
// open connection. False means it could not be looked up, for example because it is gone; the
// outputs are then left unset.
bool file_identity(const QString &path, std::uint64_t *device, std::uint64_t *inode)
{
#ifdef _WIN32
    // stat() gives no file number on Windows: the volume's serial number and
    // the file's index are what tell two files apart there.
    HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t *>(QDir::toNativeSeparators(path).utf16()), 0,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    // The handle was opened with no access rights and full sharing, which is enough to query the
    // file's data without getting in the way of SQLite or a deletion. The index comes in two
    // halves: high 1 and low 2 give 0x100000002.
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0;
    ::CloseHandle(h);
    if (!ok)
        return false;
    *device = info.dwVolumeSerialNumber;
    *inode = (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
#else
    struct stat st = {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *device = st.st_dev;
    *inode = st.st_ino;
    return true;
#endif
}

// The layout version of an existing file, read through a read-only
// connection of its own so that a file this build refuses is not touched.
bool probe_version(const QString &path, const QString &connection, int *version, QString *error)
{
    // The inner block destroys the database handle and the query before removeDatabase(), which
    // needs the connection to be out of use.
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QLatin1String(kDriver), connection);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;") + QLatin1String(kBusyTimeout));
        if (!db.open()) {
            *error = error_text(db.lastError());
        } else {
            QSqlQuery q(db);
            // SQLite reads the file's header only when first needed, so a file that is no database
            // usually passes open() and fails here. An empty file reads as version 0 and is later
            // migrated like a new one.
            if (q.prepare(QStringLiteral("PRAGMA user_version")) && q.exec() && q.next()) {
                *version = q.value(0).toInt();
                ok = true;
            } else {
                *error = error_text(q.lastError());
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

// read_rows() picks values by position in this list: id, record_uuid and sent_at are 0 to 2, the
// record's own columns 3 to 20. Inserting or moving a name means renumbering there.
const char *const kColumns =
    "id, record_uuid, sent_at, run_id, station, backend, started_at, ended_at, ic_uuid, track_id, usb_port, "
    "label, product, serial, firmware_before, firmware_after, steps_selected, steps_done, outcome, failure, "
    "csv_file";

// Splitting an empty text would give a list with one empty step, so it is turned into an empty
// list first. "a,b" gives two steps; a step name must therefore not contain a comma.
QStringList steps_of(const QVariant &v)
{
    const QString text = v.toString();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char(','));
}

} // namespace

QString StationStore::defaultFileName()
{
    return QStringLiteral("mptool-results.sqlite");
}

StationStore::StationStore(const QString &connection) : m_connection(connection) {}

StationStore::~StationStore()
{
    close();
}

QSqlDatabase StationStore::database() const
{
    // The `false` keeps Qt from opening the connection as a side effect of looking it up; only
    // open() does that, with its checks.
    return QSqlDatabase::database(m_connection, false);
}

// Builds every message in one form, with the path in it: "results store r.sqlite: cannot be opened
// (disk I/O error)". It uses m_path, so open() sets that before its first possible failure.
QString StationStore::fail(const QString &what, const QString &detail) const
{
    QString text = QStringLiteral("results store %1: %2").arg(m_path, what);
    if (!detail.isEmpty())
        text += QStringLiteral(" (") + detail + QLatin1Char(')');
    return text;
}

bool StationStore::isOpen() const
{
    return m_open;
}

// Can be called repeatedly, also when nothing was opened. The handle lives in an inner block so
// that it is gone before the connection is removed; m_path stays, for messages and for reopening.
void StationStore::close()
{
    if (QSqlDatabase::contains(m_connection)) {
        {
            QSqlDatabase db = database();
            db.close();
        }
        QSqlDatabase::removeDatabase(m_connection);
    }
    m_open = false;
}

// Closes whatever was open before, so a failed call leaves the store closed even if it was open on
// another file. The checks run from cheap to costly, and nothing in an existing file is changed
// until its layout version is known to be acceptable.
bool StationStore::open(const QString &path, Open mode, QString *error)
{
    close();
    m_path = path;
    if (!QSqlDatabase::isDriverAvailable(QLatin1String(kDriver))) {
        *error = fail(QStringLiteral("Qt SQL has no SQLite driver"),
                      QStringLiteral("install Debian's libqt5sql5-sqlite"));
        return false;
    }
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        *error = fail(QStringLiteral("this path is not a file"), QString());
        return false;
    }
    if (!info.exists()) {
        if (mode == Open::Existing) {
            *error = fail(QStringLiteral("there is no such file (no result was recorded here)"), QString());
            return false;
        }
        // SQLite creates a missing file but not a missing folder, so this case gets a message of
        // its own.
        if (!info.absoluteDir().exists()) {
            *error = fail(QStringLiteral("its folder does not exist"), QString());
            return false;
        }
    } else {
        int version = 0;
        QString detail;
        if (!probe_version(path, m_connection + QStringLiteral("-probe"), &version, &detail)) {
            *error = fail(QStringLiteral("cannot be read as an SQLite database"), detail);
            return false;
        }
        // An equal or older version goes on to migrate(); only a higher one is refused.
        if (version > storeschema::latestVersion()) {
            *error = fail(QStringLiteral("was written by a newer version of the tool (layout %1; this one "
                                         "knows up to %2); it is left as it is")
                              .arg(version)
                              .arg(storeschema::latestVersion()),
                          QString());
            return false;
        }
    }

    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QLatin1String(kDriver), m_connection);
        db.setDatabaseName(path);
        db.setConnectOptions(QLatin1String(kBusyTimeout));
        if (!db.open()) {
            *error = fail(QStringLiteral("cannot be opened"), error_text(db.lastError()));
        } else {
            // When SQLite cannot change the journal mode it may simply answer with the mode still
            // in force. The returned row is therefore compared with "wal"; a successful exec()
            // alone proves nothing.
            QSqlQuery q(db);
            // The journal mode is a setting of the file; the others of the connection.
            if (!q.prepare(QStringLiteral("PRAGMA journal_mode=WAL")) || !q.exec() || !q.next() ||
                q.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
                *error = fail(QStringLiteral("cannot be switched to write-ahead logging"),
                              error_text(q.lastError()));
            } else if (!q.prepare(QStringLiteral("PRAGMA synchronous=FULL")) || !q.exec() ||
                       !q.prepare(QStringLiteral("PRAGMA foreign_keys=ON")) || !q.exec()) {
                *error = fail(QStringLiteral("cannot be set up"), error_text(q.lastError()));
            } else {
                ok = true;
            }
        }
    }
    m_open = ok;
    if (ok)
        ok = migrate(error);
    // Taken only now because a new file does not exist before SQLite has created it. write()
    // compares later lookups with these two numbers.
    if (ok && !file_identity(path, &m_device, &m_inode)) {
        *error = fail(QStringLiteral("is gone right after it was opened"), QString());
        ok = false;
    }
    // Also reached when migrate() failed, so no half-prepared connection is left behind under this
    // name.
    if (!ok)
        close();
    m_open = ok;
    return ok;
}

// Gives -1 when the version cannot be read, which keeps it apart from 0, the version of a database
// without any layout.
int StationStore::schemaVersion() const
{
    QSqlQuery q(database());
    if (q.prepare(QStringLiteral("PRAGMA user_version")) && q.exec() && q.next())
        return q.value(0).toInt();
    return -1;
}

// Runs all missing layout steps in one transaction. From version 1 with 3 as the latest, it runs
// steps 2 and 3 and commits them together; if 3 fails, the file stays at 1. BEGIN IMMEDIATE takes
// the write lock before the version is read, so two processes cannot both apply the same step.
bool StationStore::migrate(QString *error)
{
    QSqlDatabase db = database();
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("BEGIN IMMEDIATE")) || !q.exec()) {
        *error = fail(QStringLiteral("cannot be written"), error_text(q.lastError()));
        return false;
    }
    // Returns false so that a failing step can return its result directly. Without the ROLLBACK
    // the transaction would stay open on the connection and keep other writers out.
    const auto rollback = [&](const QString &what, const QSqlError &e) {
        *error = fail(what, error_text(e));
        QSqlQuery r(db);
        if (r.prepare(QStringLiteral("ROLLBACK")))
            r.exec();
        return false;
    };
    // Read again inside the transaction: another process may have brought
    // the file forward since the probe.
    if (!q.prepare(QStringLiteral("PRAGMA user_version")) || !q.exec() || !q.next())
        return rollback(QStringLiteral("its layout version cannot be read"), q.lastError());
    const int from = q.value(0).toInt();
    // Releases the finished read before the layout statements run on the same connection.
    q.finish();
    if (from > storeschema::latestVersion()) {
        QSqlQuery r(db);
        if (r.prepare(QStringLiteral("ROLLBACK")))
            r.exec();
        *error = fail(QStringLiteral("was written by a newer version of the tool (layout %1; this one knows "
                                     "up to %2); it is left as it is")
                          .arg(from)
                          .arg(storeschema::latestVersion()),
                      QString());
        return false;
    }
    // The version number is raised inside the same transaction as its statements, so it never runs
    // ahead of the tables. For an up-to-date file the loop body does not run.
    for (int version = from + 1; version <= storeschema::latestVersion(); ++version) {
        for (const QString &statement : storeschema::migration(version))
            if (!q.prepare(statement) || !q.exec())
                return rollback(QStringLiteral("cannot be brought to layout %1").arg(version), q.lastError());
        // A pragma takes no bound value; the version is this build's own number.
        if (!q.prepare(QStringLiteral("PRAGMA user_version = %1").arg(version)) || !q.exec())
            return rollback(QStringLiteral("cannot be brought to layout %1").arg(version), q.lastError());
    }
    if (!q.prepare(QStringLiteral("COMMIT")) || !q.exec())
        return rollback(QStringLiteral("cannot be written"), q.lastError());
    return true;
}

bool StationStore::same_file_as_opened() const
{
    // A removed file fails the lookup and a replaced one gives other numbers; write() treats both
    // the same way.
    std::uint64_t device = 0, inode = 0;
    return file_identity(m_path, &device, &inode) && device == m_device && inode == m_inode;
}

// Each failure after BEGIN goes through rollback(), so a record is stored with all its images or
// not at all, and the connection is ready for the next BEGIN.
bool StationStore::write(const ResultRecord &r, qint64 *id, QString *error)
{
    if (!m_open) {
        *error = fail(QStringLiteral("is not open"), QString());
        return false;
    }
    // On systems that let an open file be deleted, SQLite could go on writing into the removed one
    // without an error. The reopening uses Open::Create whatever mode the caller chose before, so
    // a missing file is made anew; if it fails, the store is left closed.
    if (!same_file_as_opened()) {
        const QString path = m_path;
        if (!open(path, Open::Create, error))
            return false;
    }
    QSqlDatabase db = database();
    QSqlQuery q(db);
    if (!q.prepare(QStringLiteral("BEGIN IMMEDIATE")) || !q.exec()) {
        *error = fail(QStringLiteral("cannot be written"), error_text(q.lastError()));
        return false;
    }
    const auto rollback = [&](const QSqlError &e) {
        *error = fail(QStringLiteral("the result cannot be written"), error_text(e));
        QSqlQuery undo(db);
        if (undo.prepare(QStringLiteral("ROLLBACK")))
            undo.exec();
        return false;
    };
    // record_uuid comes first and has its own placeholder, followed by the 18 shared columns, so
    // 19 values are bound in that order. sent_at is not named and takes the column's default.
    if (!q.prepare(QStringLiteral("INSERT INTO results (record_uuid, %1) VALUES (?, %2)")
                       .arg(QLatin1String(kRecordColumns), record_placeholders())))
        return rollback(q.lastError());
    // Made afresh on each call: writing the same record twice gives two rows with different ids.
    q.addBindValue(QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Works on a copy so that a missing end time can be filled in. A row with a NULL ended_at
    // would match no `since` filter and belong to no day in the pass rates.
    ResultRecord stored = r;
    if (!stored.endedAt.isValid())
        stored.endedAt = QDateTime::currentDateTimeUtc();
    for (const QVariant &value : record_values(stored, time_or_null))
        q.addBindValue(value);
    if (!q.exec())
        return rollback(q.lastError());
    // Has to be read before `q` is prepared for the images, as the value belongs to the statement
    // just executed.
    const qint64 row = q.lastInsertId().toLongLong();
    if (!q.prepare(QStringLiteral(
            "INSERT INTO result_images (result_id, position, role, path, sha256) VALUES (?, ?, ?, ?, ?)")))
        return rollback(q.lastError());
    // Each exec() starts the binding over at the first placeholder, so the five values are added
    // again for every image. `position` keeps the list's order, which read_rows() restores.
    for (int i = 0; i < r.images.size(); ++i) {
        const ImageUse &image = r.images.at(i);
        q.addBindValue(row);
        q.addBindValue(i);
        q.addBindValue(image.role);
        q.addBindValue(image.path);
        q.addBindValue(text_or_null(image.sha256));
        if (!q.exec())
            return rollback(q.lastError());
    }
    if (!q.prepare(QStringLiteral("COMMIT")) || !q.exec())
        return rollback(q.lastError());
    // Set only after the commit, so a failed write leaves the caller's value as it was. `id` may
    // be null.
    if (id)
        *id = row;
    return true;
}

// Shared by history() and unsent(). `where` and `tail` become part of the SQL text, so they must
// be fixed text or numbers; anything a user gives belongs in `values`, in the order of the
// question marks. After a failure *rows may hold part of the result.
bool StationStore::read_rows(const QString &where, const QVariantList &values, const QString &tail,
                             std::vector<StoredResult> *rows, QString *error)
{
    rows->clear();
    if (!m_open) {
        *error = fail(QStringLiteral("is not open"), QString());
        return false;
    }
    QSqlDatabase db = database();
    QSqlQuery q(db);
    q.setForwardOnly(true);
    QString sql = QStringLiteral("SELECT %1 FROM results").arg(QLatin1String(kColumns));
    if (!where.isEmpty())
        sql += QStringLiteral(" WHERE ") + where;
    sql += QStringLiteral(" ORDER BY id") + tail;
    if (!q.prepare(sql)) {
        *error = fail(QStringLiteral("cannot be read"), error_text(q.lastError()));
        return false;
    }
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        *error = fail(QStringLiteral("cannot be read"), error_text(q.lastError()));
        return false;
    }
    while (q.next()) {
        StoredResult s;
        s.id = q.value(0).toLongLong();
        s.recordUuid = q.value(1).toString();
        s.sentAt = time_of(q.value(2));
        ResultRecord &r = s.record;
        r.runId = q.value(3).toString();
        r.station = q.value(4).toString();
        r.backend = q.value(5).toString();
        r.startedAt = time_of(q.value(6));
        r.endedAt = time_of(q.value(7));
        r.icUuid = q.value(8).toString();
        r.trackId = q.value(9).toString();
        r.usbPort = q.value(10).toString();
        r.label = q.value(11).toString();
        r.product = q.value(12).toString();
        r.serial = q.value(13).toString();
        r.firmwareBefore = q.value(14).toString();
        r.firmwareAfter = q.value(15).toString();
        r.stepsSelected = steps_of(q.value(16));
        r.stepsDone = steps_of(q.value(17));
        // Any outcome other than exactly "PASS" is read as a failure.
        r.pass = q.value(18).toString() == QLatin1String("PASS");
        r.failure = q.value(19).toString();
        r.csvFile = q.value(20).toString();
        rows->push_back(std::move(s));
    }
    // next() returns false both at the end and on an error; without this check a broken read would
    // pass for a shorter history.
    if (q.lastError().isValid()) {
        *error = fail(QStringLiteral("cannot be read"), error_text(q.lastError()));
        return false;
    }
    // Prepared once and executed for each row with that row's id. A result without images simply
    // keeps its empty list.
    QSqlQuery images(db);
    images.setForwardOnly(true);
    if (!images.prepare(
            QStringLiteral("SELECT role, path, sha256 FROM result_images WHERE result_id = ? ORDER BY position"))) {
        *error = fail(QStringLiteral("cannot be read"), error_text(images.lastError()));
        return false;
    }
    for (StoredResult &s : *rows) {
        images.addBindValue(s.id);
        if (!images.exec()) {
            *error = fail(QStringLiteral("cannot be read"), error_text(images.lastError()));
            return false;
        }
        while (images.next())
            s.record.images.append(
                ImageUse{images.value(0).toString(), images.value(1).toString(), images.value(2).toString()});
    }
    return true;
}

// Each filter that is set adds one condition and one value, kept in step because values are bound
// by position. With none set, the WHERE part is left out and all rows are returned.
bool StationStore::history(const HistoryFilter &filter, std::vector<StoredResult> *rows, QString *error)
{
    QStringList where;
    QVariantList values;
    if (!filter.serial.isEmpty()) {
        where << QStringLiteral("serial = ?");
        values << filter.serial;
    }
    if (!filter.icUuid.isEmpty()) {
        // Brings the input to the form hex_id() produces: " 0x1a2b3c4d" becomes "1A2B3C4D".
        // Upper-casing first means that only "0X" has to be tested.
        QString uuid = filter.icUuid.trimmed().toUpper();
        if (uuid.startsWith(QLatin1String("0X")))
            uuid = uuid.mid(2);
        where << QStringLiteral("ic_uuid = ?");
        values << uuid;
    }
    if (filter.since.isValid()) {
        where << QStringLiteral("ended_at >= ?");
        values << time_or_null(filter.since);
    }
    return read_rows(where.join(QStringLiteral(" AND ")), values, QString(), rows, error);
}

bool StationStore::unsent(int limit, std::vector<StoredResult> *rows, QString *error)
{
    // SQLite takes a negative LIMIT as no limit at all, so -1 is raised to 0 and gives no rows.
    return read_rows(QStringLiteral("sent_at IS NULL"), {}, QStringLiteral(" LIMIT %1").arg(qMax(limit, 0)), rows,
                     error);
}

bool StationStore::unsentCount(int *count, QString *error)
{
    *count = 0;
    if (!m_open) {
        *error = fail(QStringLiteral("is not open"), QString());
        return false;
    }
    QSqlQuery q(database());
    if (!q.prepare(QStringLiteral("SELECT COUNT(*) FROM results WHERE sent_at IS NULL")) || !q.exec() ||
        !q.next()) {
        *error = fail(QStringLiteral("cannot be read"), error_text(q.lastError()));
        return false;
    }
    *count = q.value(0).toInt();
    return true;
}

// The condition on sent_at makes a second call change nothing: it still returns true, with *marked
// false, and the first sending time is kept.
bool StationStore::markSent(qint64 id, const QDateTime &at, bool *marked, QString *error)
{
    *marked = false;
    if (!m_open) {
        *error = fail(QStringLiteral("is not open"), QString());
        return false;
    }
    QSqlQuery q(database());
    if (!q.prepare(QStringLiteral("UPDATE results SET sent_at = ? WHERE id = ? AND sent_at IS NULL"))) {
        *error = fail(QStringLiteral("cannot be written"), error_text(q.lastError()));
        return false;
    }
    // An invalid time would be bound as NULL and leave the row unsent, so the current time stands
    // in for it.
    q.addBindValue(time_or_null(at.isValid() ? at : QDateTime::currentDateTimeUtc()));
    q.addBindValue(id);
    if (!q.exec()) {
        *error = fail(QStringLiteral("cannot be written"), error_text(q.lastError()));
        return false;
    }
    *marked = q.numRowsAffected() == 1;
    return true;
}

// A comparison in SQLite is 1 or 0, so the sum counts the passes: PASS, FAIL, PASS gives total 3
// and passed 2. Days follow local time: two hours ahead of UTC, a device that ended at 23:30 UTC
// counts for the next day. Rows without a product share the key "".
bool StationStore::passRates(Grouping by, std::vector<PassRate> *rates, QString *error)
{
    rates->clear();
    if (!m_open) {
        *error = fail(QStringLiteral("is not open"), QString());
        return false;
    }
    // The grouping is one of three fixed expressions, never text from outside.
    const char *key = by == Grouping::Station ? "station"
                      : by == Grouping::Day   ? "date(ended_at, 'localtime')"
                                              : "COALESCE(product, '')";
    QSqlQuery q(database());
    q.setForwardOnly(true);
    if (!q.prepare(QStringLiteral("SELECT %1 AS k, COUNT(*), SUM(outcome = 'PASS') FROM results GROUP BY k "
                                  "ORDER BY k")
                       .arg(QLatin1String(key))) ||
        !q.exec()) {
        *error = fail(QStringLiteral("cannot be read"), error_text(q.lastError()));
        return false;
    }
    while (q.next())
        rates->push_back(PassRate{q.value(0).toString(), q.value(1).toInt(), q.value(2).toInt()});
    return true;
}
