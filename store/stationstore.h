// The station's results store: one SQLite file through Qt SQL, one row per
// device per update run (see storeschema.cpp for the layout).
//
// A StationStore holds one named Qt SQL connection, which only the thread
// that opened it may use: open, use and destroy it in one thread (the
// results writer's, or a command's). Every statement is prepared, every
// value bound.
//
// The file is in WAL mode with synchronous=FULL: a row that write() reports
// written is on the disk and survives a power cut. Readers (history, stats)
// may read while a writer writes.
#pragma once

#include "store/resultrecord.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <vector>

class QSqlDatabase;

class StationStore
{
public:
    // The file's name in the working directory.
    static QString defaultFileName();

    // `connection` names the Qt SQL connection; unique in the process.
    explicit StationStore(const QString &connection);
    ~StationStore();
    StationStore(const StationStore &) = delete;
    StationStore &operator=(const StationStore &) = delete;

    enum class Open {
        Create,   // a missing file is created
        Existing, // a missing file is an error (the readers)
    };
    // Opens the store at `path` and brings it to the newest layout. False,
    // with the reason in *error, when the file cannot be created, opened or
    // read, is no SQLite database, or has a newer layout than this build
    // knows (then the file is not changed at all).
    bool open(const QString &path, Open mode, QString *error);
    void close();
    bool isOpen() const;
    QString path() const { return m_path; }
    // The layout version of the open store.
    int schemaVersion() const;

    // Writes one record and its images in one transaction (BEGIN
    // IMMEDIATE). True, with the row's id in *id, once it is committed.
    // Reopens the file first when it was removed or replaced since it was
    // opened, so that a row never goes into a file nobody can see.
    bool write(const ResultRecord &record, qint64 *id, QString *error);

    struct HistoryFilter {
        QString serial; // empty: any
        QString icUuid; // 8 hex digits, any case, "0x" allowed; empty: any
        QDateTime since; // rows that ended at or after it; null: any
    };
    // The rows that match, in the order they were written.
    bool history(const HistoryFilter &filter, std::vector<StoredResult> *rows, QString *error);

    enum class Grouping { Station, Day, Product };
    struct PassRate {
        QString key; // station, day ("YYYY-MM-DD", local time) or product ("" for none)
        int total = 0;
        int passed = 0;
    };
    bool passRates(Grouping by, std::vector<PassRate> *rates, QString *error);

    // The rows not yet sent to the line, oldest first, at most `limit`.
    bool unsent(int limit, std::vector<StoredResult> *rows, QString *error);
    // How many rows are not yet sent to the line.
    bool unsentCount(int *count, QString *error);
    // Marks a row sent at `at`. *marked is false when it was already marked
    // (or is no row): a row is marked once.
    bool markSent(qint64 id, const QDateTime &at, bool *marked, QString *error);

private:
    QSqlDatabase database() const;
    bool migrate(QString *error);
    bool read_rows(const QString &where, const QVariantList &values, const QString &tail,
                   std::vector<StoredResult> *rows, QString *error);
    bool same_file_as_opened() const;
    QString fail(const QString &what, const QString &detail) const;

    QString m_connection;
    QString m_path;
    bool m_open = false;
    std::uint64_t m_device = 0; // of the file opened: its device (volume) and
    std::uint64_t m_inode = 0;  // its number there (inode, or file index)
};
