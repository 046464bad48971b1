// A thread of its own for work on the line's database whose end never waits
// on the line.
//
// Opening a connection to a line that is down blocks in libpq for as long as
// its connect_timeout says (or the system's TCP timeout when none is set),
// and nothing can interrupt it. The owner's end therefore lets the thread
// finish the work in hand for a moment (kGraceMs) and, when it has not,
// leaves it behind: the thread runs the cleanup once the blocked call
// returns and then ends on its own, or with the process. What such work
// leaves undone is safe to leave: a result not marked sent goes up again
// next time and the line keeps it once.
//
// Work posted runs in the thread in the order posted; once the owner began
// to end the thread no new work starts.
#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class QObject;
class QThread;

class LineThread
{
public:
    // How long the end waits for the work in hand.
    static const int kGraceMs = 1000;

    explicit LineThread(const QString &name);
    // Ends the thread as stop() does with no cleanup, unless stopped before.
    ~LineThread();
    LineThread(const LineThread &) = delete;
    LineThread &operator=(const LineThread &) = delete;

    // An object living in the thread: a parent for its timers, a context
    // for queued calls. Gone once the thread was stopped.
    QObject *context() const { return m_context; }

    // Runs `work` in the thread, unless the thread is stopping by the time
    // it comes to it. Safe from any thread.
    void post(std::function<void()> work);

    // Runs `work` in the thread as post() does, unless work asked for this
    // way is still waiting: asks made while one waits are one. Safe from
    // any thread.
    void ask(std::function<void()> work);

    // True from the start of stop() on; work in the thread may check it to
    // give up early.
    bool stopping() const { return m_stopping->load(); }

    // Runs `cleanup` in the thread after the work in hand (it destroys what
    // the thread made: connections belong to their thread), then ends the
    // thread. True when it ended within `graceMs` (negative: however long it
    // takes); false when it is left to end on its own.
    bool stop(std::function<void()> cleanup, int graceMs = kGraceMs);

    // Threads left running by stop() that have not ended yet.
    static int leftRunning();
    // Waits until every thread left running has ended (a test's clean end).
    static void waitForLeftRunning();

private:
    QThread *m_thread = nullptr;
    QObject *m_context = nullptr;
    std::shared_ptr<std::atomic<bool>> m_stopping;
    std::shared_ptr<std::atomic<bool>> m_asked;
    bool m_stopped = false;
};

// The way from the work in a LineThread back to its owner (to emit its
// signals), cut when the owner goes: the thread may outlive it.
template <class Owner> class OwnerLink
{
public:
    explicit OwnerLink(Owner *owner) : m_owner(owner) {}
    void cut()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_owner = nullptr;
    }
    // Calls `f` with the owner while it is there.
    template <class F> void reach(F &&f)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_owner)
            f(*m_owner);
    }

private:
    std::mutex m_mutex;
    Owner *m_owner;
};
