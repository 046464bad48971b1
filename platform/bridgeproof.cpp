#include "platform/bridgeproof.h"

#include "platform/deviceio.h"

#include <algorithm>
#include <iterator>

namespace platform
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
    if (direction != kDataIn || !data || length != 4 || le32(cdb + 12) != 4)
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

} // namespace platform
