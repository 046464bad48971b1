// A small stand-in for a device on the simulated bus, for tests of the bus
// itself: it answers INQUIRY, keeps a script of transport outcomes, and
// leaves the bus on a restart command (write command 0x30), coming back
// after a set delay.
#pragma once

#include "platform/deviceio.h"
#include "platform/sim/busdevice.h"

#include <atomic>
#include <cstring>
#include <deque>

namespace simtest
{

class ScriptedDevice : public sim::BusDevice
{
public:
    std::uint16_t pid = 0x1000;
    std::vector<sim::LunIdentity> luns{{platform::kStorageDisk, "SIMVEND", "SIM DISK", "1.00"}};
    std::deque<sim::CommandOutcome> script; // outcomes for the next commands
    std::optional<std::chrono::nanoseconds> delay = std::chrono::milliseconds(5);
    std::atomic<bool> on{true};
    std::atomic<int> comebacks{0};

    sim::UsbIdentity usbIdentity() override { return {0xfff0, pid, "USB Mass Storage Device"}; }
    std::vector<sim::LunIdentity> units() override { return luns; }
    sim::CommandOutcome execute(std::size_t unit, const std::uint8_t *cdb, std::size_t, void *data,
                                std::uint32_t length, std::uint8_t) override
    {
        if (!script.empty()) {
            sim::CommandOutcome o = script.front();
            script.pop_front();
            return o;
        }
        if (cdb[0] == 0x12 && length >= 36) {
            auto *d = static_cast<std::uint8_t *>(data);
            std::memset(d, ' ', 36);
            d[0] = luns[unit].kind == platform::kStorageCdrom ? 5 : 0;
            std::memcpy(d + 8, luns[unit].vendor.data(), std::min<std::size_t>(8, luns[unit].vendor.size()));
            std::memcpy(d + 16, luns[unit].product.data(),
                        std::min<std::size_t>(16, luns[unit].product.size()));
            std::memcpy(d + 32, luns[unit].revision.data(),
                        std::min<std::size_t>(4, luns[unit].revision.size()));
        }
        if (cdb[0] == 0xE3 && cdb[1] == 0x30)
            on = false;
        return {};
    }
    bool onBus() override { return on; }
    std::optional<std::chrono::nanoseconds> returnDelay() override { return delay; }
    void comeBack() override
    {
        ++comebacks;
        on = true;
    }
};

} // namespace simtest
