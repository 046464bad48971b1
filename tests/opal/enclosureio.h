// The device I/O seam over emulated enclosures, for tests that run the host
// library against the emulated bridge. Each path opens one enclosure; the
// rest of the backend is the scripted double (its debugger channel keeps the
// log lines).
#pragma once

#include "emulator/enclosure.h"
#include "tests/support/fakebackend.h"

#include <map>
#include <string>

namespace opaltest
{

// Resolves a device path to an emulated enclosure, hands out a number as its handle and runs
// pass-through commands on the enclosure behind that handle. The test fills the public map before
// opening; the private map ties open handles to enclosures. Both hold borrowed pointers, so an
// enclosure has to outlive the handles opened on it.
class EnclosureIo : public platform::DeviceIo
{
public:
    std::map<std::string, emu::Enclosure *> enclosures;

    std::uint32_t open(const std::string &devicePath, platform::NativeHandle *handle) override
    {
        auto it = enclosures.find(devicePath);
        // An unknown path and an enclosure that is not present give the same error, and *handle
        // stays untouched in both cases.
        if (it == enclosures.end() || !it->second->present())
            return platform::kErrorFileNotFound;
        *handle = m_next++;
        m_open[*handle] = it->second;
        return 0;
    }

    std::uint32_t close(platform::NativeHandle handle) override
    {
        // erase returns how many entries it removed, so closing a handle a second time gives the
        // invalid-handle error.
        return m_open.erase(handle) ? 0u : static_cast<std::uint32_t>(platform::kErrorInvalidHandle);
    }

    std::uint32_t passThrough(platform::NativeHandle handle, const platform::PassThroughRequest &request,
                              platform::PassThroughResult *result) override
    {
        *result = platform::PassThroughResult{};
        auto it = m_open.find(handle);
        if (it == m_open.end())
            return result->systemError = platform::kErrorInvalidHandle;
        // A zero length wins over the direction: a command without data goes out as None even if
        // the request says data in.
        const emu::DataDirection dir = request.length == 0                      ? emu::DataDirection::None
                                       : request.direction == platform::kDataIn ? emu::DataDirection::In
                                                                                : emu::DataDirection::Out;
        const emu::CommandOutcome out = it->second->execute(
            request.cdb, request.cdbLength, static_cast<std::uint8_t *>(request.data), request.length, dir);
        switch (out.transport) {
        case emu::TransportError::None:
            break;
        case emu::TransportError::GeneralFailure:
            return result->systemError = platform::kErrorGenFailure;
        case emu::TransportError::IoDeviceError:
            return result->systemError = platform::kErrorIoDevice;
        case emu::TransportError::DeviceGone:
            return result->systemError = platform::kErrorDeviceNotConnected;
        }
        // A check condition is no transport failure: the call still returns 0, and the caller has
        // to look at scsiStatus and the sense bytes.
        result->scsiStatus = out.status;
        for (std::size_t i = 0; i < platform::kSenseLength; ++i)
            result->sense[i] = out.sense[i];
        return 0;
    }

    std::uint32_t queryAdapter(platform::NativeHandle handle, platform::AdapterProperty *property) override
    {
        if (!m_open.count(handle))
            return platform::kErrorInvalidHandle;
        *property = platform::AdapterProperty{};
        return 0;
    }

    std::uint32_t queryStorageNumber(const std::string &, platform::StorageNumber *) override
    {
        return platform::kErrorNotSupported;
    }

private:
    // Handles count upwards and are not reused after close, so a stale handle cannot reach an
    // enclosure opened later.
    platform::NativeHandle m_next = 3;
    std::map<platform::NativeHandle, emu::Enclosure *> m_open;
};

class EnclosureBackend : public fake::FakeBackend
{
public:
    EnclosureIo emu;
    platform::DeviceIo &deviceIo() override { return emu; }
};

} // namespace opaltest
