/*
 * Remembers which USB devices have answered, keyed by path plus bus and device number. A mutex
 * guards the set.
 */
#include "platform/linux/bridgeregistry.h"

#include "platform/deviceio.h"

#include <algorithm>

namespace lnx
{

std::string BridgeRegistry::identity(const std::string &usbDevice)
{
    if (usbDevice.empty())
        return {};
    const std::string bus = read_attr(usbDevice, "busnum"), dev = read_attr(usbDevice, "devnum");
    if (bus.empty() || dev.empty())
        return {};
    // The device number changes on re-enumeration, so a replugged device in the same port counts
    // as not yet answered.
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
