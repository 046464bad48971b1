// What sits on a port of the simulated bus: a USB storage device that
// presents one or more storage objects (logical units) and executes SCSI
// commands sent to them.
//
// The line owns each device and never calls one from two threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim
{

// The USB side of a device, as the hub reports it while the device is on the bus.
struct UsbIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string description = "USB Mass Storage Device";
};

// One logical unit the storage stack builds an object for.
struct LunIdentity {
    std::uint32_t kind = 0; // platform::kStorageDisk or platform::kStorageCdrom
    std::string vendor;     // standard INQUIRY fields, trailing blanks removed
    std::string product;
    std::string revision;
};

// How one command ended below the SCSI level.
enum class Transport {
    kDone,             // the device completed it; look at status and sense
    kTransientGeneral, // the bus reset the request; a retry may work
    kTransientIo,      // the data phase broke off; a retry may work
    kGone,             // the device is no longer reachable
};

struct CommandOutcome {
    Transport transport = Transport::kDone;
    std::uint8_t status = 0;
    std::vector<std::uint8_t> sense;      // as the device returned it, at most 32 bytes are kept
    std::chrono::nanoseconds duration{0}; // the modelled time of the command
    // Data bytes the device moved; unset for a device that always moves
    // all that was asked.
    std::optional<std::uint32_t> transferred;
};

class BusDevice
{
public:
    virtual ~BusDevice() = default;

    virtual UsbIdentity usbIdentity() = 0;

    // The logical units present now, in the order the storage stack lists them.
    virtual std::vector<LunIdentity> units() = 0;

    // Executes one command on a unit. `data` holds `length` bytes to send
    // (direction 0) or room for `length` bytes to receive (direction 1).
    virtual CommandOutcome execute(std::size_t unit, const std::uint8_t *cdb, std::size_t cdbLength,
                                   void *data, std::uint32_t length, std::uint8_t direction) = 0;

    // False once the device has left the bus (a restart, a power cut).
    virtual bool onBus() = 0;

    // After leaving: how long until it is back on the bus, or nothing when it
    // does not come back.
    virtual std::optional<std::chrono::nanoseconds> returnDelay() = 0;

    // Brings the device back on the bus, in whatever state it left itself.
    virtual void comeBack() = 0;
};

} // namespace sim
