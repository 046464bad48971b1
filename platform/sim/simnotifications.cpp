#include "platform/sim/simnotifications.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

namespace sim
{

// The GUI thread's end of the messages: any event it receives drains the
// queue. The messages themselves cross under a std::mutex and the event that
// announces them carries nothing, so no data of ours rides on Qt's own
// (uninstrumented) locking.
class SimNotifications::Mailbox : public QObject
{
public:
    explicit Mailbox(SimNotifications &owner) : m_owner(owner) {}
    bool event(QEvent *) override
    {
        m_owner.drain();
        return true;
    }

private:
    SimNotifications &m_owner;
};

SimNotifications::SimNotifications() : m_context(new Mailbox(*this))
{
    if (QCoreApplication *app = QCoreApplication::instance())
        m_context->moveToThread(app->thread());
    m_bus = std::thread([this] { runBus(); });
}

// The bus stops first (a wake-up in progress finishes, the rest are dropped),
// then destroying the context drops the messages still queued for it.
SimNotifications::~SimNotifications()
{
    {
        std::lock_guard<std::mutex> lock(m_busMutex);
        m_busStopping = true;
    }
    m_busWake.notify_all();
    m_bus.join();
}

void SimNotifications::runBus()
{
    std::unique_lock<std::mutex> lock(m_busMutex);
    while (!m_busStopping) {
        if (m_wakeUps.empty()) {
            m_busWake.wait(lock);
            continue;
        }
        const auto first = m_wakeUps.begin();
        if (first->first > BusClock::now()) {
            m_busWake.wait_until(lock, first->first);
            continue;
        }
        std::function<void()> wake = std::move(first->second);
        m_wakeUps.erase(first);
        lock.unlock();
        wake();
        lock.lock();
    }
}

void SimNotifications::setSink(Sink sink)
{
    m_sink = std::move(sink);
}

bool SimNotifications::start(std::uint32_t kinds, std::uint32_t *error)
{
    if (error)
        *error = 0;
    m_started |= kinds & (platform::kNotifyDisk | platform::kNotifyCdrom | platform::kNotifyVolume);
    return true;
}

bool SimNotifications::stop(std::uint32_t kinds, std::uint32_t *error)
{
    if (error)
        *error = 0;
    m_started &= ~kinds;
    return true;
}

void SimNotifications::deliver(const platform::DeviceChange &change)
{
    if ((m_started.load() & change.kind) && m_sink)
        m_sink(change);
}

void SimNotifications::post(const platform::DeviceChange &change)
{
    {
        std::lock_guard<std::mutex> lock(m_mailMutex);
        m_mail.push_back(change);
        if (m_mail.back().reportedAt == std::chrono::steady_clock::time_point{})
            m_mail.back().reportedAt = std::chrono::steady_clock::now();
    }
    QCoreApplication::postEvent(m_context.get(), new QEvent(QEvent::User));
}

void SimNotifications::drain()
{
    for (;;) {
        platform::DeviceChange change;
        {
            std::lock_guard<std::mutex> lock(m_mailMutex);
            if (m_mail.empty())
                return;
            change = std::move(m_mail.front());
            m_mail.pop_front();
        }
        deliver(change);
    }
}

void SimNotifications::wakeAfter(std::chrono::nanoseconds delay, std::function<void()> wake)
{
    {
        std::lock_guard<std::mutex> lock(m_busMutex);
        m_wakeUps.emplace(BusClock::now() + std::chrono::duration_cast<BusClock::duration>(delay),
                          std::move(wake));
    }
    m_busWake.notify_all();
}

} // namespace sim
