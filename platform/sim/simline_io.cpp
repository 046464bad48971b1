/*
 * Gives path- and handle-based access to the storage objects of the simulated line: a device path
 * becomes a handle, and the handle leads to the slot whose device runs the SCSI commands. A handle
 * keeps just an object type and number, so queries and commands look the object up again and
 * notice when it is gone. m_mutex guards the slots and the handle table, while a slot's
 * commandLock lets one command at a time reach its device. Where both are held, commandLock is
 * taken first.
 */
#include "platform/sim/simline_p.h"

#include "common/log.h"
#include "platform/devicepaths.h"
#include "platform/errors.h"

#include <cstring>
#include <thread>

namespace sim
{

using namespace simline_detail;

// Searches the slots in order; the caller must hold m_mutex, as the returned pointer and *slot
// point into m_slots. On a miss *slot is left untouched.
const SimLine::Object *SimLine::objectOf(std::uint32_t type, std::uint32_t number, Slot **slot)
{
    for (auto &s : m_slots) {
        for (const Object &o : s->objects) {
            if (o.type == type && o.number == number) {
                if (slot)
                    *slot = s.get();
                return &o;
            }
        }
    }
    return nullptr;
}

SimLine::Slot *SimLine::slotOfDisk(std::uint32_t number)
{
    Slot *slot = nullptr;
    return objectOf(platform::kStorageDisk, number, &slot) ? slot : nullptr;
}

// The address is the slot's arrivals count, so an identity taken before that count changed no
// longer matches, even at the same node. An absent slot yields a default identity.
platform::UsbDeviceIdentity SimLine::identityOf(const Slot &slot)
{
    platform::UsbDeviceIdentity id;
    if (!slot.present)
        return id;
    id.device = slot.node;
    id.bus = 1;
    id.address = slot.arrivals;
    return id;
}

std::uint32_t SimLine::queryUsbIdentity(platform::NativeHandle handle, platform::UsbDeviceIdentity *identity)
{
    settle();
    *identity = platform::UsbDeviceIdentity();
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it =
        std::find_if(m_handles.begin(), m_handles.end(), [&](const auto &h) { return h.first == handle; });
    if (it == m_handles.end())
        return platform::kErrorInvalidHandle;
    Slot *slot = nullptr;
    if (!objectOf(it->second.type, it->second.number, &slot) || !slot->present)
        return platform::kErrorDeviceNotConnected;
    *identity = identityOf(*slot);
    return 0;
}

std::uint32_t SimLine::open(const std::string &devicePath, platform::NativeHandle *handle)
{
    settle();
    *handle = platform::kInvalidHandle;
    std::uint32_t type = 0;
    const int number = platform::WindowsDevicePaths().parseDevicePath(devicePath, &type);
    if (number < 0)
        return platform::kErrorFileNotFound;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (type == platform::kStorageDisk && number == 0)
        return platform::kErrorAccessDenied; // the station's own disk is not the tool's
    if (!objectOf(type, static_cast<std::uint32_t>(number), nullptr))
        return platform::kErrorFileNotFound;
    *handle = m_nextHandle++;
    m_handles.push_back({*handle, {type, static_cast<std::uint32_t>(number)}});
    return 0;
}

std::uint32_t SimLine::close(platform::NativeHandle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it =
        std::find_if(m_handles.begin(), m_handles.end(), [&](const auto &h) { return h.first == handle; });
    if (it == m_handles.end())
        return platform::kErrorInvalidHandle;
    m_handles.erase(it);
    return 0;
}

std::uint32_t SimLine::queryAdapter(platform::NativeHandle handle, platform::AdapterProperty *property)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it =
        std::find_if(m_handles.begin(), m_handles.end(), [&](const auto &h) { return h.first == handle; });
    if (it == m_handles.end())
        return platform::kErrorInvalidHandle;
    Slot *slot = nullptr;
    if (!objectOf(it->second.type, it->second.number, &slot))
        return platform::kErrorDeviceNotConnected;
    property->alignmentMask = slot->alignmentMask;
    property->srbType = 0;
    return 0;
}

// A failure below SCSI is returned and also stored in systemError. A command that completed
// returns 0 even with a bad SCSI status, which the caller must read from scsiStatus and sense.
std::uint32_t SimLine::passThrough(platform::NativeHandle handle, const platform::PassThroughRequest &request,
                                   platform::PassThroughResult *result)
{
    *result = platform::PassThroughResult();
    Slot *slot = nullptr;
    Handle target{};
    std::uint32_t mask = 0;
    {
        // This lock ends before commandLock is awaited: a running command needs m_mutex to finish,
        // so waiting with it held would deadlock.
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_handles.begin(), m_handles.end(),
                               [&](const auto &h) { return h.first == handle; });
        if (it == m_handles.end())
            return result->systemError = platform::kErrorInvalidHandle;
        target = it->second;
        if (!objectOf(target.type, target.number, &slot))
            return result->systemError = platform::kErrorDeviceNotConnected;
        // Copied under the lock for the alignment test below. A mask of 3 asks for multiples of 4:
        // an address ending in hex 6 gives 6 & 3 = 2 and is refused, one ending in 8 gives 0.
        mask = slot->alignmentMask;
    }
    if (!request.cdb || request.cdbLength < 6 || request.cdbLength > platform::kMaxCdbLength ||
        (request.length > 0 && !request.data) || request.direction > platform::kDataIn ||
        request.timeoutSeconds == 0)
        return result->systemError = platform::kErrorInvalidParameter;
    // The direct form hands the caller's buffer to the adapter, which
    // refuses one that is not aligned as it reported.
    if (request.direct && request.length > 0 && (reinterpret_cast<std::uintptr_t>(request.data) & mask) != 0)
        return result->systemError = platform::kErrorInvalidParameter;

    std::lock_guard<std::mutex> command(slot->commandLock);
    std::size_t unit = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Slot *now = nullptr;
        const Object *o = objectOf(target.type, target.number, &now);
        // While this call waited for commandLock, the number may have vanished or passed to
        // another slot, and the command must not reach a different device.
        if (!o || now != slot)
            return result->systemError = platform::kErrorDeviceNotConnected;
        unit = o->unit;
    }
    // Runs without m_mutex, so a slow command does not hold up queries or other slots.
    CommandOutcome out = slot->device->execute(unit, request.cdb, request.cdbLength, request.data,
                                               request.length, request.direction);
    // The timeout is judged on the simulated duration, not on elapsed time: with a limit of 10 s,
    // 12 s times out and exactly 10 s does not. The sleep is capped at the limit.
    const bool timedOut = out.duration > std::chrono::seconds(request.timeoutSeconds);
    if (slot->realistic && out.duration.count() > 0)
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(out.duration, std::chrono::seconds(request.timeoutSeconds)));
    // A command can take its own device off the bus. The departure is recorded before the outcome
    // is reported, so it is not lost when the command also timed out.
    const bool left = !slot->device->onBus();
    if (left) {
        std::lock_guard<std::mutex> lock(m_mutex);
        depart(*slot);
    }
    if (timedOut)
        return result->systemError = platform::kErrorSemTimeout;
    switch (out.transport) {
    case Transport::kDone:
        result->scsiStatus = out.status;
        if (!out.sense.empty())
            std::memcpy(result->sense, out.sense.data(), std::min(out.sense.size(), platform::kSenseLength));
        // With 512 bytes requested and 36 transferred, residual is 476; after a read with status
        // 0, bytes 36 to 511 are zeroed, so old buffer content cannot pass for data.
        if (out.transferred && *out.transferred < request.length) {
            result->residual = request.length - *out.transferred;
            if (request.direction == platform::kDataIn && out.status == 0)
                std::memset(static_cast<std::uint8_t *>(request.data) + *out.transferred, 0,
                            result->residual);
        }
        return 0;
    case Transport::kTransientGeneral:
        return result->systemError = platform::kErrorGenFailure;
    case Transport::kTransientIo:
        return result->systemError = platform::kErrorIoDevice;
    // Leaves the switch for the not-connected return. A command that completed while its device
    // left still reports its SCSI status above.
    case Transport::kGone:
        break;
    }
    return result->systemError = platform::kErrorDeviceNotConnected;
}

std::uint32_t SimLine::queryStorageNumber(const std::string &path, platform::StorageNumber *number)
{
    settle();
    *number = platform::StorageNumber();
    // Stored interface paths are lower case, so the key must be too.
    const std::string key = lower(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The station's disk is not among the slots, so it is answered here, with deviceNumber left at
    // its default.
    if (key == system_disk_path()) {
        number->deviceType = platform::kStorageDisk;
        return 0;
    }
    std::uint32_t type = 0;
    const int n = platform::WindowsDevicePaths().parseDevicePath(path, &type);
    if (n >= 0 && path.rfind("\\\\.\\", 0) == 0) {
        if (type == platform::kStorageDisk && n == 0) {
            number->deviceType = type;
            return 0;
        }
        if (!objectOf(type, static_cast<std::uint32_t>(n), nullptr))
            return platform::kErrorFileNotFound;
        number->deviceType = type;
        number->deviceNumber = static_cast<std::uint32_t>(n);
        return 0;
    }
    for (const auto &s : m_slots) {
        for (const Object &o : s->objects) {
            if (o.interfacePath == key) {
                number->deviceType = o.type;
                number->deviceNumber = o.number;
                return 0;
            }
        }
        // A volume resolves to the disk of its own slot, as partition 1.
        if (volumePresent(*s) && volumePath(*s) == key) {
            Slot *slot = s.get();
            for (const Object &o : slot->objects) {
                if (o.type == platform::kStorageDisk) {
                    number->deviceType = o.type;
                    number->deviceNumber = o.number;
                    number->partitionNumber = 1;
                    return 0;
                }
            }
        }
    }
    return platform::kErrorFileNotFound;
}

} // namespace sim
