// How the simulated line reaches the GUI thread: hot-plug messages and the
// wake-up for a device that comes back after a delay.
#pragma once

#include "platform/notifications.h"

#include <chrono>
#include <functional>

namespace sim
{

class EventPoster
{
public:
    virtual ~EventPoster() = default;
    // Queues one message for delivery in the GUI thread, after every message
    // queued before it.
    virtual void post(const platform::DeviceChange &change) = 0;
    // Calls `wake` in the GUI thread once `delay` has passed.
    virtual void wakeAfter(std::chrono::nanoseconds delay, std::function<void()> wake) = 0;
};

} // namespace sim
