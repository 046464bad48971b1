/*
 * Runs queued work on one thread through an object that lives there, and can leave that thread
 * behind when it does not end in time. Both post() and ask() queue calls on the context object;
 * stop() queues the final one, which deletes that object and quits the event loop. The flags are
 * shared with the queued calls, which may outlive the owner.
 */
#include "store/linethread.h"

#include "common/log.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

#include <climits>
#include <mutex>
#include <utility>
#include <vector>

namespace
{

// The threads left running. Never destroyed: a thread may still be blocked
// in a connection attempt when the process ends.
std::mutex &left_mutex()
{
    static auto *m = new std::mutex;
    return *m;
}

std::vector<QThread *> &left_threads()
{
    static auto *threads = new std::vector<QThread *>;
    return *threads;
}

} // namespace

LineThread::LineThread(const QString &name)
    : m_thread(new QThread), m_context(new QObject), m_stopping(std::make_shared<std::atomic<bool>>(false)),
      m_asked(std::make_shared<std::atomic<bool>>(false))
{
    m_context->moveToThread(m_thread);
    m_thread->setObjectName(name);
    m_thread->start();
}

LineThread::~LineThread()
{
    if (!m_stopped)
        stop(nullptr);
}

void LineThread::post(std::function<void()> work)
{
    if (m_stopped)
        return;
    std::shared_ptr<std::atomic<bool>> stopping = m_stopping;
    QMetaObject::invokeMethod(
        m_context,
        [stopping, work = std::move(work)] {
            if (!stopping->load())
                work();
        },
        Qt::QueuedConnection);
}

void LineThread::ask(std::function<void()> work)
{
    if (m_asked->exchange(true))
        return;
    std::shared_ptr<std::atomic<bool>> asked = m_asked;
    post([asked, work = std::move(work)] {
        // Cleared before the work runs, so an ask made during it is not lost: three asks before
        // the run starts give one run, a fourth during it gives a second.
        asked->store(false);
        work();
    });
}

bool LineThread::stop(std::function<void()> cleanup, int graceMs)
{
    if (m_stopped)
        return true;
    m_stopped = true;
    m_stopping->store(true);
    QObject *context = m_context;
    QThread *thread = m_thread;
    m_context = nullptr;
    m_thread = nullptr;
    // Queued directly because post() refuses work by now. Calls queued earlier come first but skip
    // their work, so the cleanup is the last to run.
    QMetaObject::invokeMethod(
        context,
        [context, thread, cleanup = std::move(cleanup)] {
            if (cleanup)
                cleanup();
            delete context;
            thread->quit();
        },
        Qt::QueuedConnection);
    if (thread->wait(graceMs < 0 ? ULONG_MAX : static_cast<unsigned long>(graceMs))) {
        delete thread;
        return true;
    }
    MP_LOG(
        LogLevel::Warning, "LineThread::stop", "%s",
        qPrintable(QStringLiteral("The thread \"%1\" still waits on the line; it is left to end on its own.")
                       .arg(thread->objectName())));
    // Deleting a QThread that still runs is fatal, so the object is kept until
    // waitForLeftRunning() deletes it.
    std::lock_guard<std::mutex> lock(left_mutex());
    left_threads().push_back(thread);
    return false;
}

int LineThread::leftRunning()
{
    std::lock_guard<std::mutex> lock(left_mutex());
    int running = 0;
    for (QThread *thread : left_threads())
        running += thread->isFinished() ? 0 : 1;
    return running;
}

void LineThread::waitForLeftRunning()
{
    std::vector<QThread *> threads;
    {
        // The list is taken under the lock but waited on outside it, so a stop() elsewhere can
        // still add its thread.
        std::lock_guard<std::mutex> lock(left_mutex());
        threads.swap(left_threads());
    }
    for (QThread *thread : threads) {
        thread->wait();
        delete thread;
    }
}
