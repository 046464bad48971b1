// Hot-plug messages of the simulated line, delivered in the GUI thread.
//
// Messages are queued to a QObject that lives in the thread of the
// application's event loop (the thread that builds the backend, moved to
// the application's thread when one exists), so the sink runs there, one
// message at a time, in the order the line posted them. A kind that is not
// started when its message is delivered is dropped, as the system sends
// nothing for an interface class nobody registered.
//
// Wake-ups (a device coming back after its delay) run in a thread of their
// own, the line's "bus": bringing a device back saves its state to disk, and
// that must never stall the GUI thread. Only the messages reach the GUI thread.
// The bus is a plain thread with a queue of deadlines, so that nothing but
// the messages crosses into Qt.
#pragma once

#include "platform/notifications.h"
#include "platform/sim/eventposter.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class QObject;

namespace sim
{

class SimNotifications : public platform::Notifications, public EventPoster
{
public:
    SimNotifications();
    ~SimNotifications() override;

    void setSink(Sink sink) override;
    bool start(std::uint32_t kinds, std::uint32_t *error) override;
    bool stop(std::uint32_t kinds, std::uint32_t *error) override;

    void post(const platform::DeviceChange &change) override;
    void wakeAfter(std::chrono::nanoseconds delay, std::function<void()> wake) override;

private:
    class Mailbox;
    void deliver(const platform::DeviceChange &change);
    void drain(); // GUI thread
    std::mutex m_mailMutex;
    std::deque<platform::DeviceChange> m_mail; // posted, not yet delivered
    std::unique_ptr<QObject> m_context;        // a Mailbox in the GUI thread
    void runBus();

    using BusClock = std::chrono::steady_clock;
    std::mutex m_busMutex;
    std::condition_variable m_busWake;
    std::multimap<BusClock::time_point, std::function<void()>> m_wakeUps; // by deadline
    bool m_busStopping = false;
    std::thread m_bus; // last: started once the members above exist
    Sink m_sink;       // used in the GUI thread only
    std::atomic<std::uint32_t> m_started{0};
};

} // namespace sim
