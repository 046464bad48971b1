// Hot-plug notifications: arrival and removal of disk, CD-ROM and volume
// interfaces.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace platform
{

// Interface kinds, as bits.
enum NotifyKind : std::uint32_t {
    kNotifyDisk = 1,
    kNotifyCdrom = 2,
    kNotifyVolume = 4,
};

struct DeviceChange {
    bool arrival = true;       // false: removal
    std::uint32_t kind = 0;    // one NotifyKind bit
    std::string interfacePath; // as the system names the interface
    // When the system reported the change (set by the backend as it takes
    // the message in; the steady clock). Delivery to the GUI thread may come
    // much later: this says which side of a restart the change is from.
    std::chrono::steady_clock::time_point reportedAt{};
};

class Notifications
{
public:
    using Sink = std::function<void(const DeviceChange &)>;
    virtual ~Notifications() = default;

    // Where messages go. The sink is called in the GUI thread (the thread
    // that runs the application's event loop), one message at a time, in
    // the order the system reported them.
    virtual void setSink(Sink sink) = 0;

    // Starts delivery of the given kinds (other kinds keep their state).
    // False, with the system's error code in *error, when one kind cannot be
    // registered; kinds registered before it stay registered.
    virtual bool start(std::uint32_t kinds, std::uint32_t *error) = 0;

    // Stops delivery of the given kinds. False, with the code, for a kind
    // whose stop failed; the others are still stopped.
    virtual bool stop(std::uint32_t kinds, std::uint32_t *error) = 0;
};

} // namespace platform
