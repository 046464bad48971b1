// Hot-plug messages of the simulated line, delivered in the GUI thread.
//
// Messages are queued to a QObject that lives in the thread of the
// application's event loop (the thread that builds the backend, moved to
// the application's thread when one exists), so the sink runs there, one
// message at a time, in the order the line posted them. A kind that is not
// started when its message is delivered is dropped, as the system sends
// nothing for an interface class nobody registered.
#pragma once

#include "platform/notifications.h"
#include "platform/sim/eventposter.h"

#include <atomic>
#include <memory>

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
    void deliver(const platform::DeviceChange &change);
    std::unique_ptr<QObject> m_context;
    Sink m_sink; // used in the GUI thread only
    std::atomic<std::uint32_t> m_started{0};
};

} // namespace sim
