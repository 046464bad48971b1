/*
 * Turns device I/O calls into calls on emulated enclosures. A path found in devices opens to a
 * fresh handle number, and passThrough checks each request before it runs the command on the
 * enclosure behind that handle. A transport failure comes back as a system error, while a SCSI
 * status and its sense data arrive beside a system error of 0. queryStorageNumber works from the
 * path alone and needs no open handle.
 */
#include "tests/support/emudeviceio.h"

#include <cstring>

namespace emutest
{

using namespace platform;

std::uint32_t system_error_of(emu::TransportError error)
{
    switch (error) {
    case emu::TransportError::None:
        return 0;
    case emu::TransportError::GeneralFailure:
        return kErrorGenFailure;
    case emu::TransportError::IoDeviceError:
        return kErrorIoDevice;
    case emu::TransportError::DeviceGone:
        return kErrorDeviceNotConnected;
    }
    // A value that no case names counts as a general failure, not as success.
    return kErrorGenFailure;
}

std::uint32_t EmuDeviceIo::open(const std::string &devicePath, NativeHandle *handle)
{
    auto it = devices.find(devicePath);
    if (it == devices.end() || !it->second || !it->second->present())
        return kErrorFileNotFound;
    *handle = m_next++;
    // The handle shares ownership, so the enclosure outlives the removal of its path from devices.
    m_open[*handle] = it->second;
    return 0;
}

std::uint32_t EmuDeviceIo::close(NativeHandle handle)
{
    return m_open.erase(handle) ? 0u : static_cast<std::uint32_t>(kErrorInvalidHandle);
}

std::uint32_t EmuDeviceIo::passThrough(NativeHandle handle, const PassThroughRequest &request,
                                       PassThroughResult *result)
{
    *result = PassThroughResult{};
    auto it = m_open.find(handle);
    if (it == m_open.end())
        return result->systemError = kErrorInvalidHandle;
    if (!request.cdb || request.cdbLength < 6 || request.cdbLength > kMaxCdbLength ||
        (request.length && !request.data))
        return result->systemError = kErrorInvalidParameter;
    emu::DataDirection direction = emu::DataDirection::None;
    // With length 0 the direction stays None, whatever the request says; otherwise anything but
    // kDataIn counts as data-out.
    if (request.length)
        direction = request.direction == kDataIn ? emu::DataDirection::In : emu::DataDirection::Out;
    emu::CommandOutcome outcome = it->second->execute(
        request.cdb, request.cdbLength, static_cast<std::uint8_t *>(request.data), request.length, direction);
    result->systemError = system_error_of(outcome.transport);
    if (result->systemError == 0) {
        result->scsiStatus = outcome.status;
        std::memcpy(result->sense, outcome.sense.data(), kSenseLength);
    }
    return result->systemError;
}

std::uint32_t EmuDeviceIo::queryAdapter(NativeHandle handle, AdapterProperty *property)
{
    auto it = m_open.find(handle);
    if (it == m_open.end())
        return kErrorInvalidHandle;
    // A handle stays in m_open when its enclosure leaves the bus, so presence is checked again
    // here.
    if (!it->second->present())
        return kErrorDeviceNotConnected;
    ++adapterQueries;
    *property = adapter;
    return 0;
}

std::uint32_t EmuDeviceIo::queryStorageNumber(const std::string &path, StorageNumber *number)
{
    auto it = devices.find(path);
    if (it == devices.end() || !it->second || !it->second->present())
        return kErrorFileNotFound;
    WindowsDevicePaths paths;
    std::uint32_t type = kStorageNone;
    int n = paths.parseDevicePath(path, &type);
    if (type == kStorageNone)
        return kErrorNotSupported;
    number->deviceType = type;
    number->deviceNumber = static_cast<std::uint32_t>(n);
    number->partitionNumber = 0;
    return 0;
}

} // namespace emutest
