/*
 * Runs queued jobs one at a time in a single thread. post stores a job in m_jobs under m_mutex and
 * wakes loop, which takes it from the front, runs it with the mutex released and signals m_done,
 * on which flush waits.
 */
#include "app/engine/savequeue.h"

#include "common/log.h"

#include <exception>

// m_thread is the last member declared, so the mutex, conditions and deque exist before loop
// touches them.
SaveQueue::SaveQueue() : m_thread([this] { loop(); }) {}

SaveQueue::~SaveQueue()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void SaveQueue::post(std::function<void()> job, const QString &key)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        bool replaced = false;
        if (!key.isEmpty()) {
            for (Job &queued : m_jobs) {
                if (queued.key == key) {
                    queued.run = std::move(job);
                    replaced = true;
                    break;
                }
            }
        }
        if (!replaced)
            m_jobs.push_back(Job{key, std::move(job)});
    }
    m_wake.notify_one();
}

void SaveQueue::flush()
{
    if (inQueueThread())
        return; // a job waiting for itself would never return
    bool reached = false;
    // Posted without a key, so no later job can replace this marker.
    post([this, &reached] {
        std::lock_guard<std::mutex> lock(m_mutex);
        reached = true;
    });
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [&reached] { return reached; });
}

void SaveQueue::hand_over(QObject *receiver, std::function<void()> answer)
{
    QMetaObject::invokeMethod(receiver, std::move(answer), Qt::QueuedConnection);
}

bool SaveQueue::inQueueThread() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void SaveQueue::loop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [this] { return m_stop || !m_jobs.empty(); });
        if (m_jobs.empty())
            return; // stopped, and nothing left to save
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        // Released during the job, so that others can post meanwhile and flush's marker can take
        // the mutex itself.
        lock.unlock();
        try {
            job.run();
        } catch (const std::exception &e) {
            // An exception leaving the thread would end the program; logged here, it costs only
            // this job.
            MP_LOG(LogLevel::Critical, "SaveQueue", "A save failed: %s", e.what());
        }
        lock.lock();
        m_done.notify_all();
    }
}
