/*
 * Sends stored results to the line from a worker confined to its own thread. A send() queues an
 * attempt through LineThread::ask(), and a failed attempt arms a timer that tries again in that
 * thread. Outcomes return through the shared OwnerLink, which the destructor cuts before stopping
 * the thread, so the last attempt emits nothing.
 */
#include "store/lineuploader.h"

#include "common/log.h"
#include "store/lineconnection.h"
#include "store/lineresults.h"
#include "store/linethread.h"
#include "store/stationstore.h"

#include <QFileInfo>
#include <QTimer>

#include <memory>

namespace
{

// A failed attempt is made again after this long, so that the rows go up
// when the line comes back even if no new result asks for it.
const int kRetryMs = 30000;

std::atomic<int> g_uploaders{0};

} // namespace

class LineUploader::Worker
{
public:
    Worker(const QString &storePath, const QString &service, std::shared_ptr<OwnerLink<LineUploader>> link)
        : m_storePath(storePath), m_service(service), m_link(std::move(link))
    {
    }

    void attempt()
    {
        // Made on the first attempt, not in the constructor, which runs in the owner's thread: the
        // timer and the connections belong to the thread that makes them.
        if (!m_line) {
            m_line = std::make_unique<LineConnection>(m_service);
            m_store =
                std::make_unique<StationStore>(QStringLiteral("mptool-line-sender-%1").arg(++g_uploaders));
            m_retry = std::make_unique<QTimer>();
            m_retry->setSingleShot(true);
            QObject::connect(m_retry.get(), &QTimer::timeout, [this] { attempt(); });
        }
        QString error;
        LineSendOutcome outcome;
        bool ok = true;
        if (!m_store->isOpen() && !m_store->open(m_storePath, StationStore::Open::Existing, &error)) {
            // No store yet: nothing was recorded, nothing to send.
            if (!QFileInfo::exists(m_storePath))
                error.clear();
            // A missing store file counts as success with nothing sent, so no retry is armed and
            // the next send() looks again.
            ok = error.isEmpty();
        } else {
            ok = send_unsent_results(*m_store, *m_line, &outcome, &error);
            if (!ok)
                m_store->close();
        }
        if (ok) {
            m_retry->stop();
            if (outcome.sent > 0)
                MP_LOG(LogLevel::Debug, "LineUploader", "%d result(s) went up to the line.", outcome.sent);
        } else {
            MP_LOG(LogLevel::Warning, "LineUploader", "%s (%d result(s) wait in the station store)",
                   error.toLocal8Bit().constData(), outcome.remaining);
            // Starting again replaces a pending retry: an attempt that fails 10 s into the wait
            // moves the next one to 30 s after that failure.
            m_retry->start(kRetryMs);
        }
        // The link's mutex is held while emitting, so a directly connected slot delays the
        // destructor's cut() and must not destroy the uploader itself.
        m_link->reach(
            [&](LineUploader &owner) { emit owner.attempted(outcome.sent, outcome.remaining, error); });
    }

private:
    QString m_storePath;
    QString m_service;
    std::shared_ptr<OwnerLink<LineUploader>> m_link;
    std::unique_ptr<LineConnection> m_line;
    std::unique_ptr<StationStore> m_store;
    std::unique_ptr<QTimer> m_retry;
};

LineUploader::LineUploader(const QString &storePath, const QString &service, OnClose onClose, QObject *parent)
    : QObject(parent), m_onClose(onClose),
      m_thread(std::make_unique<LineThread>(QStringLiteral("line-sender"))),
      m_link(std::make_shared<OwnerLink<LineUploader>>(this))
{
    m_worker = new Worker(storePath, service, m_link);
    send();
}

LineUploader::~LineUploader()
{
    m_link->cut();
    Worker *worker = m_worker;
    if (m_onClose == OnClose::SendFirst) {
        // Asks still queued are skipped once stopping begins, so the cleanup makes the last
        // attempt itself; -1 waits for it without limit.
        m_thread->stop(
            [worker] {
                worker->attempt();
                delete worker;
            },
            -1);
    } else {
        m_thread->stop([worker] { delete worker; });
    }
}

void LineUploader::send()
{
    Worker *worker = m_worker;
    m_thread->ask([worker] { worker->attempt(); });
}
