// An emulated enclosure (or foreign stick) on the simulated bus.
#pragma once

#include "emulator/enclosure.h"
#include "platform/sim/busdevice.h"
#include "platform/sim/simline.h"

#include <memory>

namespace sim
{

class EmulatedDevice : public BusDevice
{
public:
    explicit EmulatedDevice(emu::EnclosureConfig config);

    UsbIdentity usbIdentity() override;
    std::vector<LunIdentity> units() override;
    CommandOutcome execute(std::size_t unit, const std::uint8_t *cdb, std::size_t cdbLength, void *data,
                           std::uint32_t length, std::uint8_t direction) override;
    bool onBus() override;
    std::optional<std::chrono::nanoseconds> returnDelay() override;
    void comeBack() override;

    emu::Enclosure &enclosure() { return m_enclosure; }

private:
    emu::Enclosure m_enclosure;
};

// Builds an EmulatedDevice from a line entry (see enclosureoptions.h). The
// first call routes the emulator's own log into the host's log.
DeviceFactory emulated_device_factory();

// Sends what the emulator logs to the host's log (failures as Critical
// lines), so the simulated line's operator sees it beside the tool's lines.
void route_emulator_log();

} // namespace sim
