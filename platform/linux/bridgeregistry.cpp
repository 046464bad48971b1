#include "platform/linux/bridgeregistry.h"

#include "platform/deviceio.h"

#include <algorithm>

namespace lnx
{

namespace
{

constexpr std::uint8_t kVendorRead = 0xE2;
constexpr std::uint8_t kRegisterRead = 0xA2;
// The hardware-ID register in the older and the newer register block.
constexpr std::uint32_t kHwIdRegisters[] = {0xB3500000u + 200u, 0xB3700000u + 200u};
constexpr std::uint16_t kBridgeHardwareIds[] = {0xA001, 0xA002, 0xA003};

std::uint32_t le32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

} // namespace

bool is_chip_id_reply(const std::uint8_t *cdb, std::size_t cdbLength, std::uint8_t direction,
                      const std::uint8_t *data, std::uint32_t length, std::uint32_t residual,
                      std::uint8_t status)
{
    if (!cdb || cdbLength != 16 || cdb[0] != kVendorRead || cdb[4] != kRegisterRead)
        return false;
    if (direction != platform::kDataIn || !data || length != 4 || le32(cdb + 12) != 4)
        return false;
    if (status != 0 || residual != 0)
        return false;
    const std::uint32_t address = le32(cdb + 8);
    if (std::find(std::begin(kHwIdRegisters), std::end(kHwIdRegisters), address) == std::end(kHwIdRegisters))
        return false;
    const std::uint16_t hardwareId = std::uint16_t(le32(data) >> 16);
    return std::find(std::begin(kBridgeHardwareIds), std::end(kBridgeHardwareIds), hardwareId) !=
           std::end(kBridgeHardwareIds);
}

std::string BridgeRegistry::identity(const std::string &usbDevice)
{
    if (usbDevice.empty())
        return {};
    const std::string bus = read_attr(usbDevice, "busnum"), dev = read_attr(usbDevice, "devnum");
    if (bus.empty() || dev.empty())
        return {};
    return usbDevice + " " + bus + ":" + dev;
}

void BridgeRegistry::markAnswered(const std::string &identity)
{
    if (identity.empty())
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answered.insert(identity);
}

bool BridgeRegistry::answered(const std::string &identity) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !identity.empty() && m_answered.count(identity) > 0;
}

} // namespace lnx
