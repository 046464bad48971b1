/*
 * Writes rows of cells to a CSV file, either replacing it or appending to it. write_raw checks the
 * name, creates the folder, takes the lock for that path and then streams the rows through the
 * shared row writer. The lock table is one per process, so separate QCSV objects also take turns
 * on the same file.
 */
#include "qtwidgets/qcsv/qcsv.h"

#include "common/log.h"

#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

#include <condition_variable>
#include <map>
#include <mutex>

namespace
{

// One lock per file path, alive while somebody holds or waits for it.
class FileLocks
{
public:
    void acquire(const QString &path)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        Entry &e = m_entries[path];
        // Counted before waiting, so that the holder's release does not erase the entry under a
        // waiter. The reference stays valid while other paths come and go, because map nodes do
        // not move.
        ++e.users;
        m_cv.wait(lock, [&e] { return !e.busy; });
        e.busy = true;
    }

    void release(const QString &path)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(path);
        it->second.busy = false;
        // With one holder and one waiter the count falls from 2 to 1 and the entry stays for the
        // waiter; the last user takes it from 1 to 0 and removes it.
        if (--it->second.users == 0)
            m_entries.erase(it);
        // All waiters share one condition variable whatever their path, so waking a single one
        // could pick a thread that waits for another file.
        m_cv.notify_all();
    }

private:
    struct Entry {
        int users = 0;
        bool busy = false;
    };
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::map<QString, Entry> m_entries;
};

FileLocks &file_locks()
{
    static FileLocks locks;
    return locks;
}

class FileLockGuard
{
public:
    explicit FileLockGuard(const QString &path) : m_path(path) { file_locks().acquire(m_path); }
    ~FileLockGuard() { file_locks().release(m_path); }
    FileLockGuard(const FileLockGuard &) = delete;
    FileLockGuard &operator=(const FileLockGuard &) = delete;

private:
    QString m_path;
};

// A cell that holds the separator, a double quote or a line break goes in
// double quotes, with each double quote doubled; any other cell as it is.
QString cell_text(const QString &cell, QChar separator)
{
    const bool quote = cell.contains(separator) || cell.contains(QLatin1Char('"')) ||
                       cell.contains(QLatin1Char('\n')) || cell.contains(QLatin1Char('\r'));
    if (!quote)
        return cell;
    // For example, a"b becomes "a""b". The inner quotes are doubled before the outer pair is
    // added, so the outer pair stays single.
    QString quoted = cell;
    quoted.replace(QLatin1Char('"'), QLatin1String("\"\""));
    return QLatin1Char('"') + quoted + QLatin1Char('"');
}

void write_rows(QTextStream &out, const QList<QStringList> &rows, QChar separator, QChar lineEnd)
{
    out.setCodec("UTF-8");
    for (const QStringList &row : rows) {
        for (int i = 0; i < row.size(); ++i) {
            out << cell_text(row.at(i), separator);
            // The separator goes between cells and the line end after the last: cells a and b give
            // a,b and a line end.
            out << (i + 1 < row.size() ? separator : lineEnd);
        }
    }
    // Pushes the buffered text to the file now, so the stream status the caller tests next covers
    // all rows.
    out.flush();
}

} // namespace

QCSV::QCSV(QObject *parent) : QObject(parent) {}

QCSV::~QCSV() = default;

// Colons and both slash kinds are refused on every platform, so the same names are accepted
// everywhere.
bool QCSV::is_plain_file_name(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() == 0)
            return false;
    }
    return true;
}

int QCSV::write_raw(const QList<QStringList> &rows, const QString &name, const QString &folder)
{
    QDir dir(folder);
    const QString path = dir.filePath(name);
    if (!is_plain_file_name(name)) {
        MP_LOG_W(LogLevel::Critical, L"QCSV::write_raw", L"Refused file name %ls: not a plain file name.",
                 name.toStdWString().c_str());
        return -1;
    }
    if (!dir.exists())
        dir.mkpath(QStringLiteral("."));

    // The key is absolute and cleaned, so folders "x/../out" and "out" share one lock. The guard
    // is taken before the file is opened and is released on every return below.
    FileLockGuard guard(QDir::cleanPath(dir.absoluteFilePath(name)));
    bool ok = false;
    if (m_writeMode == 1) {
        QSaveFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
            QTextStream out(&file);
            write_rows(out, rows, m_separator, m_lineEnd);
            // After cancelling, commit returns false, so a failed stream and a failed commit take
            // the same error path and the existing file stays in place.
            if (out.status() != QTextStream::Ok)
                file.cancelWriting();
            if (!file.commit()) {
                MP_LOG_W(LogLevel::Critical, L"QCSV::write_raw", L"Write %ls failed.",
                         path.toStdWString().c_str());
                return -1;
            }
            ok = true;
        }
    } else {
        // Any mode other than 1 appends. Rows go straight into the file, so a failed write may
        // leave some of them there.
        QFile file(path);
        if (file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
            QTextStream out(&file);
            write_rows(out, rows, m_separator, m_lineEnd);
            if (out.status() != QTextStream::Ok) {
                MP_LOG_W(LogLevel::Critical, L"QCSV::write_raw", L"Write %ls failed.",
                         path.toStdWString().c_str());
                return -1;
            }
            ok = true;
        }
    }
    if (!ok) {
        MP_LOG_W(LogLevel::Critical, L"QCSV::write_raw", L"Open %ls failed.", path.toStdWString().c_str());
        return -1;
    }
    return 0;
}
