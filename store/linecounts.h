// The line's counts for a station's statistics panel: the results of the
// whole line and this station's part of them, read in a thread of its own
// (LineCountsReader) so that a window never waits on the line.
#pragma once

#include <QMetaType>
#include <QObject>
#include <QString>

#include <memory>

class LineConnection;
class LineThread;
template <class Owner> class OwnerLink;

struct LineCounts {
    qint64 total = 0;         // results on the line
    qint64 passed = 0;        // of them PASS
    qint64 stationTotal = 0;  // results of this station on the line
    qint64 stationPassed = 0; // of them PASS

    qint64 failed() const { return total - passed; }
};
Q_DECLARE_METATYPE(LineCounts)

// The line's counts, with this station's part (by its name on the line).
// False, with the reason in *error, when the line cannot be reached or read;
// the connection is then closed so that the next call opens it afresh.
bool read_line_counts(LineConnection &line, const QString &station, LineCounts *counts, QString *error);

class LineCountsReader : public QObject
{
    Q_OBJECT
public:
    // How often the counts are read again on their own.
    static const int kPeriodMs = 60000;

    // Reads the counts of the line behind the libpq `service` for `station`
    // now and then every `periodMs`.
    LineCountsReader(const QString &service, const QString &station, int periodMs = kPeriodMs,
                     QObject *parent = nullptr);
    // A reading in hand is waited for this long at most when the reader
    // ends; it never waits on the line (see LineThread).
    static const int kStopGraceMs = 100;
    ~LineCountsReader() override;

    // Asks for a reading now; asks made while one is waiting are one. Safe
    // from any thread.
    void refresh();

signals:
    // After each reading, from the reader's thread (a receiver elsewhere
    // gets it queued). ok false: error says why, counts are empty.
    void counted(bool ok, LineCounts counts, QString error);

private:
    class Worker;
    std::unique_ptr<LineThread> m_thread;
    Worker *m_worker = nullptr; // lives in m_thread, deleted there
    std::shared_ptr<OwnerLink<LineCountsReader>> m_link;
};
