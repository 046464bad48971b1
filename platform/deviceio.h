// Device I/O: opening a device path and sending SCSI pass-through requests.
//
// Qt-free, because the bridge command library and the Opal layer sit on it.
// Every operation returns 0 or a code of platform/errors.h.
#pragma once

#include "platform/errors.h"

#include <cstdint>
#include <string>

namespace platform
{

// An open device as the backend knows it. kInvalidHandle is never a valid one.
using NativeHandle = std::intptr_t;
constexpr NativeHandle kInvalidHandle = -1;

// Data direction of a pass-through request (the values of the original platform).
enum DataDirection : std::uint8_t {
    kDataOut = 0, // host to device
    kDataIn = 1,  // device to host
};

constexpr std::size_t kSenseLength = 32;
constexpr std::size_t kMaxCdbLength = 16;

// Storage device types of a storage number.
enum StorageDeviceType : std::uint32_t {
    kStorageNone = 0,
    kStorageCdrom = 2,
    kStorageDisk = 7,
};

// One SCSI command. The backend moves `length` bytes between `data` and the
// device in `direction`; a length of 0 moves nothing (data may then be null).
struct PassThroughRequest {
    const std::uint8_t *cdb = nullptr;
    std::uint8_t cdbLength = 0; // 6 to 16
    void *data = nullptr;
    std::uint32_t length = 0;
    std::uint8_t direction = kDataIn;
    std::uint32_t timeoutSeconds = 10;
    // True when the caller asks for the direct form (the data buffer itself is
    // handed to the system, which needs it aligned as the adapter says);
    // false for the buffered form (the system copies through its own buffer).
    // Backends without the distinction treat both alike.
    bool direct = false;
};

// What came back. `systemError` is 0 when the request reached the device and
// completed; `scsiStatus` is then the device's status byte (0 = good),
// `sense` holds the 32 sense bytes the device returned (zeros when none) and
// `residual` the data bytes of the request that were not moved (a device may
// end a data-in phase early with a good status). After a good status the
// bytes of a data-in buffer that were not moved are zero, never what the
// buffer held before.
// When `systemError` is not 0 the request failed below the device: the status
// is 0, the sense bytes are zero and the data moved is undefined.
struct PassThroughResult {
    std::uint32_t systemError = 0;
    std::uint8_t scsiStatus = 0;
    std::uint8_t sense[kSenseLength] = {};
    std::uint32_t residual = 0;
};

// The adapter's needs, as its property query reports them.
struct AdapterProperty {
    // Alignment mask of data buffers: 0 for byte alignment, 1, 3, 7, ... (a
    // backend reports the mask it has, even one the logic does not serve).
    std::uint32_t alignmentMask = 0;
    // Request-block type; 1 means the adapter takes storage request blocks
    // only, which the transport refuses.
    std::uint8_t srbType = 0;
};

// The storage number of a device object (the answer of the original
// platform's device-number query).
struct StorageNumber {
    std::uint32_t deviceType = kStorageNone;
    std::uint32_t deviceNumber = 0;
    std::uint32_t partitionNumber = 0;
};

// The USB device an open handle reaches, in its present enumeration. The
// bus and device numbers are handed out anew each time a device arrives, so
// two identities are equal only for one unplugged-never device.
struct UsbDeviceIdentity {
    std::string device;        // the backend's path of the USB device (Linux: its sysfs folder)
    std::uint32_t bus = 0;     // bus number
    std::uint32_t address = 0; // device number on that bus
    bool operator==(const UsbDeviceIdentity &o) const
    {
        return device == o.device && bus == o.bus && address == o.address;
    }
    bool operator!=(const UsbDeviceIdentity &o) const { return !(*this == o); }
    bool empty() const { return device.empty(); }
};

// "/sys/.../1-1 bus 1 device 4", for messages.
inline std::string describe(const UsbDeviceIdentity &identity)
{
    if (identity.empty())
        return "no USB device";
    return identity.device + " bus " + std::to_string(identity.bus) + " device " +
           std::to_string(identity.address);
}

class DeviceIo
{
public:
    virtual ~DeviceIo() = default;

    // Opens a device path (see DevicePaths) for reading and writing, shared.
    // Returns 0 and the handle, or kErrorFileNotFound (no such device),
    // kErrorAccessDenied, kErrorBusy, kErrorDeviceNotConnected.
    virtual std::uint32_t open(const std::string &devicePath, NativeHandle *handle) = 0;

    // Closes a handle opened here. Returns 0, or kErrorInvalidHandle for a
    // handle that is not open.
    virtual std::uint32_t close(NativeHandle handle) = 0;

    // Sends one command and waits for it. Returns result->systemError:
    // 0 when the device completed the command (look at the status), or
    // kErrorGenFailure / kErrorIoDevice (transient), kErrorSemTimeout,
    // kErrorDeviceNotConnected (the device left), kErrorInvalidHandle,
    // kErrorInvalidParameter (a request the system refuses to send).
    virtual std::uint32_t passThrough(NativeHandle handle, const PassThroughRequest &request,
                                      PassThroughResult *result) = 0;

    // The adapter's alignment mask and request-block type. Returns 0, or
    // kErrorInvalidHandle, kErrorNotSupported (not a storage device),
    // kErrorDeviceNotConnected.
    virtual std::uint32_t queryAdapter(NativeHandle handle, AdapterProperty *property) = 0;

    // Opens a path (a device path or an interface path of a disk, CD-ROM or
    // volume), asks its storage number and closes it. Returns 0, or the open's
    // error, or kErrorNotSupported for an object without a storage number.
    virtual std::uint32_t queryStorageNumber(const std::string &path, StorageNumber *number) = 0;

    // The USB device a handle is open on, as it stands now (taken from the
    // open device itself, not from its path). Returns 0, kErrorInvalidHandle,
    // kErrorDeviceNotConnected (it left), or kErrorNotSupported for a backend
    // that cannot tell.
    virtual std::uint32_t queryUsbIdentity(NativeHandle handle, UsbDeviceIdentity *identity)
    {
        (void)handle;
        *identity = UsbDeviceIdentity();
        return kErrorNotSupported;
    }
};

} // namespace platform
