/*
 * Adapts an emulated enclosure to the BusDevice interface of the simulated line. The factory turns
 * a line entry into a configuration and a device that owns its enclosure; from then on identity
 * queries, commands and bus presence are answered from that one object, with emulator types
 * converted to the line's own. While the enclosure is away but returning, returnDelay gives the
 * wait and comeBack reattaches it.
 */
#include "platform/sim/emulateddevice.h"

#include "common/log.h"
#include "emulator/log.h"
#include "platform/deviceio.h"
#include "platform/sim/enclosureoptions.h"

#include <filesystem>
#include <mutex>

namespace sim
{

EmulatedDevice::EmulatedDevice(emu::EnclosureConfig config) : m_enclosure(std::move(config)) {}

UsbIdentity EmulatedDevice::usbIdentity()
{
    const emu::UsbIdentity id = m_enclosure.usb_identity();
    UsbIdentity out;
    out.vendorId = id.vendor_id;
    out.productId = id.product_id;
    return out;
}

std::vector<LunIdentity> EmulatedDevice::units()
{
    // The presentation is asked again on each call, so a switch between disk and CD-ROM shows in
    // the next listing.
    LunIdentity lun;
    lun.kind = m_enclosure.presentation() == emu::Presentation::CdRom ? platform::kStorageCdrom
                                                                      : platform::kStorageDisk;
    lun.vendor = m_enclosure.inquiry_vendor();
    lun.product = m_enclosure.inquiry_product();
    lun.revision = m_enclosure.config().model.product_revision;
    return {lun};
}

CommandOutcome EmulatedDevice::execute(std::size_t, const std::uint8_t *cdb, std::size_t cdbLength,
                                       void *data, std::uint32_t length, std::uint8_t direction)
{
    // A zero length outranks the direction argument and means no data phase; with data, whatever
    // is not kDataIn counts as Out.
    const emu::DataDirection dir = length == 0                      ? emu::DataDirection::None
                                   : direction == platform::kDataIn ? emu::DataDirection::In
                                                                    : emu::DataDirection::Out;
    const emu::CommandOutcome o =
        m_enclosure.execute(cdb, cdbLength, static_cast<std::uint8_t *>(data), length, dir);
    CommandOutcome out;
    switch (o.transport) {
    case emu::TransportError::None:
        out.transport = Transport::kDone;
        break;
    case emu::TransportError::GeneralFailure:
        out.transport = Transport::kTransientGeneral;
        break;
    case emu::TransportError::IoDeviceError:
        out.transport = Transport::kTransientIo;
        break;
    case emu::TransportError::DeviceGone:
        out.transport = Transport::kGone;
        break;
    }
    out.status = o.status;
    out.sense.assign(o.sense.begin(), o.sense.end());
    out.duration = std::chrono::microseconds(o.duration_us);
    out.transferred = o.transferred;
    return out;
}

bool EmulatedDevice::onBus()
{
    return m_enclosure.present();
}

std::optional<std::chrono::nanoseconds> EmulatedDevice::returnDelay()
{
    // No value means that no return is pending, which differs from a delay of zero. A delay of
    // 1500 microseconds leaves here as 1,500,000 nanoseconds.
    if (!m_enclosure.returning())
        return std::nullopt;
    return std::chrono::microseconds(m_enclosure.reattach_delay_us());
}

void EmulatedDevice::comeBack()
{
    m_enclosure.reattach();
}

void route_emulator_log()
{
    emu::set_log_sink([](emu::LogSeverity severity, const std::string &where, const std::string &message) {
        // The message goes in as an argument, not as the format, so a percent sign in it is
        // printed as it stands.
        MP_LOG(severity == emu::LogSeverity::Error ? LogLevel::Critical : LogLevel::Warning, where.c_str(),
               "%s", message.c_str());
    });
}

DeviceFactory emulated_device_factory()
{
    // The flag is shared by all calls, so asking for a second factory does not install the sink
    // again.
    static std::once_flag routed;
    std::call_once(routed, route_emulator_log);
    return [](const LineDevice &entry, const DeviceContext &context,
              std::string *error) -> std::unique_ptr<BusDevice> {
        emu::EnclosureConfig config;
        if (!enclosure_config(entry, context, &config, error))
            return nullptr;
        // The bridge keeps its flash, eFuse and drive state here between runs.
        std::error_code ec;
        if (!config.state_dir.empty())
            std::filesystem::create_directories(config.state_dir, ec);
        return std::make_unique<EmulatedDevice>(std::move(config));
    };
}

} // namespace sim
