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

// Builds an EmulatedDevice from a line entry (see enclosureoptions.h).
DeviceFactory emulated_device_factory();

} // namespace sim
