// The program's file saves (tool settings, configuration file, statistics,
// UI lock), done one after another in a thread of their own, so that the
// window never waits on a disk.
//
// Jobs run in the order they were queued. A job queued under a key (the
// file's path) replaces a job of the same key that has not started yet:
// each such job writes the whole state of its file, so the later one holds
// all that the earlier one would have written. The replacement runs where
// it was queued, after everything queued before it. Each job keeps its
// file's own durability (the atomic write with its fsync): a crash leaves
// the old file or the new one, whole.
//
// A job's answer can come back to the thread of a receiving object (a
// queued call); the receiver must outlive the job, so its owner flushes the
// queue before the receiver goes.
#pragma once

#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

class SaveQueue
{
public:
    SaveQueue();
    // Runs every job still queued, then ends the thread.
    ~SaveQueue();

    SaveQueue(const SaveQueue &) = delete;
    SaveQueue &operator=(const SaveQueue &) = delete;

    // Queues `job`; with a non-empty `key` it replaces a queued job of that
    // key that has not started.
    void post(std::function<void()> job, const QString &key = QString());

    // Queues `job`; its result goes to `done`, called in `receiver`'s thread.
    template <class Job, class Done>
    void post(Job job, QObject *receiver, Done done, const QString &key = QString())
    {
        post(
            [job = std::move(job), receiver, done = std::move(done)]() mutable {
                auto result = std::make_shared<decltype(job())>(job());
                hand_over(receiver, [done, result] { done(*result); });
            },
            key);
    }

    // Runs `job` in the queue, after every job queued before, and returns
    // its result. The caller's event loop runs meanwhile without user input,
    // so a window keeps painting while a dialog waits for a file's answer.
    // Not from a job.
    template <class Job> auto call(Job job) -> decltype(job())
    {
        decltype(job()) result{};
        QEventLoop loop;
        post([&] {
            result = job();
            QMetaObject::invokeMethod(&loop, "quit", Qt::QueuedConnection);
        });
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        return result;
    }

    // Returns once every job queued before the call (or its replacement)
    // has run. Not from a job.
    void flush();

    // True in the queue's own thread (inside a job).
    bool inQueueThread() const;

private:
    struct Job {
        QString key;
        std::function<void()> run;
    };

    void loop();
    // Calls `answer` in `receiver`'s thread (a queued call).
    static void hand_over(QObject *receiver, std::function<void()> answer);

    std::mutex m_mutex;
    std::condition_variable m_wake; // a job queued, or the end
    std::condition_variable m_done; // a job finished
    std::deque<Job> m_jobs;
    bool m_stop = false;
    std::thread m_thread;
};
