/*
 * Takes result records from any thread and writes them to the station's store in one background
 * thread. Calls are queued to a Worker living in that thread, so a run's images are hashed before
 * records submitted after them are written. After a committed write the worker reports the outcome
 * and then prods the optional uploader. The destructor relies on the same queue order to finish
 * pending work before anything is torn down.
 */
#include "store/resultwriter.h"

#include "common/log.h"
#include "store/imagedigest.h"
#include "store/lineuploader.h"
#include "store/stationstore.h"

#include <QMetaObject>

#include <atomic>
#include <deque>
#include <memory>
#include <utility>

class ResultWriter::Worker : public QObject
{
public:
    explicit Worker(const QString &path) : m_path(path) {}

    void beginRun(const QString &runId, QList<ImageUse> images)
    {
        for (ImageUse &image : images)
            image.sha256 = sha256_of_file(image.path);
        m_runs.emplace_back(runId, images);
        // A controller runs one update at a time; a few are kept for records
        // that arrive late.
        while (m_runs.size() > 4)
            m_runs.pop_front();
    }

    // Runs in the writer's thread. A record that brings its own images keeps them; when a run id
    // was begun twice, the later entry wins because the loop goes on to the end.
    void write(quint64 ticket, ResultRecord record, ResultWriter *owner, LineUploader *uploader)
    {
        if (record.images.isEmpty())
            for (const auto &[runId, images] : m_runs)
                if (runId == record.runId)
                    record.images = images;
        QString error;
        qint64 id = 0;
        bool ok = ensure_open(&error) && m_store->write(record, &id, &error);
        // m_store is set even when opening failed, since ensure_open() creates it before it tries
        // the file.
        if (!ok) {
            // Opened again for the next record: the cause may be gone by then.
            m_store->close();
            MP_LOG(LogLevel::Critical, "ResultWriter::write", "%s", error.toLocal8Bit().constData());
        }
        emit owner->written(ticket, ok, ok ? id : -1, ok ? QString() : error);
        if (ok && uploader)
            uploader->send();
    }

    void shutdown() { m_store.reset(); }

private:
    bool ensure_open(QString *error)
    {
        if (!m_store) {
            // Qt SQL connection names are shared by the whole process, so each worker takes its
            // own number: the first gets "mptool-results-writer-1".
            static std::atomic<int> serial{0};
            m_store = std::make_unique<StationStore>(QStringLiteral("mptool-results-writer-%1").arg(++serial));
        }
        return m_store->isOpen() || m_store->open(m_path, StationStore::Open::Create, error);
    }

    QString m_path;
    std::unique_ptr<StationStore> m_store;
    std::deque<std::pair<QString, QList<ImageUse>>> m_runs;
};

ResultWriter::ResultWriter(const QString &path, const QString &lineService, LineUploader::OnClose onClose,
                           QObject *parent)
    : QObject(parent), m_path(path)
{
    if (!lineService.trimmed().isEmpty()) {
        m_uploader = std::make_unique<LineUploader>(path, lineService.trimmed(), onClose);
        // Direct, so the signal is passed on in the thread that raised it, without needing this
        // object's event loop.
        connect(m_uploader.get(), &LineUploader::attempted, this, &ResultWriter::lineAttempted,
                Qt::DirectConnection);
    }
    qRegisterMetaType<ResultRecord>("ResultRecord");
    // Has no parent, as moveToThread() requires, and is therefore deleted by hand in the
    // destructor.
    m_worker = new Worker(path);
    m_worker->moveToThread(&m_thread);
    m_thread.setObjectName(QStringLiteral("results"));
    m_thread.start();
}

ResultWriter::~ResultWriter()
{
    // The blocking call queues behind all earlier writes and closes the connection in the thread
    // that opened it. It would deadlock if the destructor ran in the writer's thread itself.
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->shutdown(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    delete m_worker;
    // Every row is written now: the sender's last attempt, if any, sees
    // them all.
    m_uploader.reset();
}

void ResultWriter::beginRun(const QString &runId, const QList<ImageUse> &images)
{
    Worker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, runId, images] { worker->beginRun(runId, images); }, Qt::QueuedConnection);
}

quint64 ResultWriter::submit(const ResultRecord &record)
{
    // The first ticket is 1. The write may finish, and `written` be emitted, before this call has
    // returned the ticket.
    const quint64 ticket = m_nextTicket.fetch_add(1);
    Worker *worker = m_worker;
    LineUploader *uploader = m_uploader.get();
    QMetaObject::invokeMethod(
        worker, [worker, ticket, record, this, uploader] { worker->write(ticket, record, this, uploader); },
        Qt::QueuedConnection);
    return ticket;
}
