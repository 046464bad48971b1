/*
 * Counts the line's results in one query and repeats that reading on a separate thread, for an
 * owner that gets the figures by signal. The reader's constructor posts start(), which makes the
 * connection and the timer in that thread, and then asks for a first reading. Timer ticks and
 * refresh() both end in the worker's count(), whose result goes back to the reader through the
 * shared link.
 */
#include "store/linecounts.h"

#include "store/lineconnection.h"
#include "store/linethread.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>

bool read_line_counts(LineConnection &line, const QString &station, LineCounts *counts, QString *error)
{
    *counts = LineCounts{};
    if (!line.open(error))
        return false;
    QSqlQuery q(line.db());
    q.setForwardOnly(true);
    if (!q.prepare(
            QStringLiteral("SELECT count(*), count(*) FILTER (WHERE outcome = 'PASS'),"
                           " count(*) FILTER (WHERE station = ?),"
                           " count(*) FILTER (WHERE station = ? AND outcome = 'PASS') FROM results"))) {
        *error = QStringLiteral("The line's results cannot be read: %1").arg(q.lastError().text().trimmed());
        // open() leaves an open connection as it is, so without this close a dead session would be
        // used again on the next call.
        line.close();
        return false;
    }
    q.addBindValue(station);
    q.addBindValue(station);
    // An aggregate without GROUP BY yields one row even from an empty table, so a missing row is a
    // failure and not a count of zero.
    if (!q.exec() || !q.next()) {
        *error = QStringLiteral("The line's results cannot be read: %1").arg(q.lastError().text().trimmed());
        line.close();
        return false;
    }
    counts->total = q.value(0).toLongLong();
    counts->passed = q.value(1).toLongLong();
    counts->stationTotal = q.value(2).toLongLong();
    counts->stationPassed = q.value(3).toLongLong();
    return true;
}

class LineCountsReader::Worker
{
public:
    Worker(const QString &service, const QString &station, std::shared_ptr<OwnerLink<LineCountsReader>> link)
        : m_service(service), m_station(station), m_link(std::move(link))
    {
    }

    // In the thread: the connection and the timer belong to it.
    void start(int periodMs)
    {
        m_line = std::make_unique<LineConnection>(m_service);
        m_timer = std::make_unique<QTimer>();
        m_timer->setInterval(periodMs);
        QObject::connect(m_timer.get(), &QTimer::timeout, [this] { count(); });
        m_timer->start();
    }

    void count()
    {
        LineCounts counts;
        QString error;
        const bool ok = read_line_counts(*m_line, m_station, &counts, &error);
        m_link->reach([&](LineCountsReader &owner) { emit owner.counted(ok, counts, error); });
    }

private:
    QString m_service;
    QString m_station;
    // Shared with the reader, so it stays valid for a worker that outlasts its owner.
    std::shared_ptr<OwnerLink<LineCountsReader>> m_link;
    std::unique_ptr<LineConnection> m_line;
    std::unique_ptr<QTimer> m_timer;
};

LineCountsReader::LineCountsReader(const QString &service, const QString &station, int periodMs,
                                   QObject *parent)
    : QObject(parent), m_thread(std::make_unique<LineThread>(QStringLiteral("line-counts"))),
      m_link(std::make_shared<OwnerLink<LineCountsReader>>(this))
{
    qRegisterMetaType<LineCounts>("LineCounts");
    m_worker = new Worker(service.trimmed(), station, m_link);
    Worker *worker = m_worker;
    m_thread->post([worker, periodMs] { worker->start(periodMs); });
    // The timer first fires after a full period, so this gives the first figures. It follows
    // start() because count() dereferences m_line.
    refresh();
}

LineCountsReader::~LineCountsReader()
{
    // Cut before the stop, since a reading may outlast the grace time and must not emit through a
    // reader being destroyed.
    m_link->cut();
    Worker *worker = m_worker;
    // A reading holds nothing that must be finished: the window waits for
    // it only a moment (it is switched off, or the window closes).
    m_thread->stop([worker] { delete worker; }, kStopGraceMs);
}

void LineCountsReader::refresh()
{
    Worker *worker = m_worker;
    m_thread->ask([worker] { worker->count(); });
}
