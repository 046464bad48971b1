#include "store/lineuploader.h"

#include "common/log.h"
#include "store/lineconnection.h"
#include "store/lineresults.h"
#include "store/stationstore.h"

#include <QFileInfo>
#include <QMetaObject>
#include <QTimer>

#include <memory>

namespace
{

// A failed attempt is made again after this long, so that the rows go up
// when the line comes back even if no new result asks for it.
const int kRetryMs = 30000;

std::atomic<int> g_uploaders{0};

} // namespace

class LineUploader::Worker : public QObject
{
public:
    Worker(const QString &storePath, const QString &service) : m_storePath(storePath), m_service(service) {}

    void attempt(LineUploader *owner)
    {
        if (!m_line) {
            m_line = std::make_unique<LineConnection>(m_service);
            m_store =
                std::make_unique<StationStore>(QStringLiteral("mptool-line-sender-%1").arg(++g_uploaders));
            m_retry = std::make_unique<QTimer>();
            m_retry->setSingleShot(true);
            QObject::connect(m_retry.get(), &QTimer::timeout, this, [this, owner] { attempt(owner); });
        }
        QString error;
        LineSendOutcome outcome;
        bool ok = true;
        if (!m_store->isOpen() && !m_store->open(m_storePath, StationStore::Open::Existing, &error)) {
            // No store yet: nothing was recorded, nothing to send.
            if (!QFileInfo::exists(m_storePath))
                error.clear();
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
            m_retry->start(kRetryMs);
        }
        emit owner->attempted(outcome.sent, outcome.remaining, error);
    }

    void shutdown()
    {
        m_retry.reset();
        m_store.reset();
        m_line.reset();
    }

private:
    QString m_storePath;
    QString m_service;
    std::unique_ptr<LineConnection> m_line;
    std::unique_ptr<StationStore> m_store;
    std::unique_ptr<QTimer> m_retry;
};

LineUploader::LineUploader(const QString &storePath, const QString &service, QObject *parent)
    : QObject(parent)
{
    m_worker = new Worker(storePath, service);
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("line-sender"));
    m_thread.start();
    send();
}

LineUploader::~LineUploader()
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, this] {
            worker->attempt(this);
            worker->shutdown();
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
}

void LineUploader::send()
{
    if (m_asked.exchange(true))
        return;
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker,
        [worker, this] {
            m_asked = false;
            worker->attempt(this);
        },
        Qt::QueuedConnection);
}
