// Device I/O on Windows: CreateFileW on the device paths, SCSI pass-through
// (direct and buffered), the adapter and device-number queries, and the USB
// device behind a handle from the device tree.
#pragma once

#include "platform/deviceio.h"
#include "platform/windows/win32api.h"

#include <mutex>
#include <set>
#include <string>

namespace platform::windows
{

// A Win32 error code as the logic expects it (platform/errors.h): synonyms
// become the code the logic knows (a sharing violation is kErrorBusy, a
// vanished device kErrorDeviceNotConnected); others stay as they are.
std::uint32_t map_win32_error(std::uint32_t error);

// Request blocks as the 64-bit system lays them out: the pass-through block
// (56 bytes), the 32 sense bytes after it, the data of a buffered request
// after those.
constexpr std::size_t kBlockLength = 56;
constexpr std::size_t kSenseOffset = 56;
constexpr std::size_t kBufferedDataOffset = 88;

// The storage number of an open handle (IOCTL_STORAGE_GET_DEVICE_NUMBER).
std::uint32_t storage_number_of(Win32Api &api, Handle handle, StorageNumber *number);

// The USB device on a hub port above the disk or CD-ROM with this storage
// number: the device instance behind the class interface whose number it is,
// then up the tree to the first USB device that is not an interface of a
// composite one. Its identity holds the instance ID and the time it last
// arrived (the node handle where that date is not kept), so that it changes
// with each plug-in. 0, kErrorNotSupported (not below a USB device),
// kErrorFileNotFound (no interface with that number).
std::uint32_t usb_identity_of(Win32Api &api, const StorageNumber &number, UsbDeviceIdentity *identity);

class WindowsDeviceIo : public DeviceIo
{
public:
    explicit WindowsDeviceIo(Win32Api &api) : m_api(api) {}
    std::uint32_t open(const std::string &devicePath, NativeHandle *handle) override;
    std::uint32_t close(NativeHandle handle) override;
    std::uint32_t passThrough(NativeHandle handle, const PassThroughRequest &request,
                              PassThroughResult *result) override;
    std::uint32_t queryAdapter(NativeHandle handle, AdapterProperty *property) override;
    std::uint32_t queryStorageNumber(const std::string &path, StorageNumber *number) override;
    std::uint32_t queryUsbIdentity(NativeHandle handle, UsbDeviceIdentity *identity) override;

    // Whether this USB device, in its present arrival, gave the bridge's
    // chip-ID reply through this object (platform/bridgeproof.h).
    bool answeredAsBridge(const UsbDeviceIdentity &usb) const;

private:
    bool isOpen(NativeHandle handle) const;
    Win32Api &m_api;
    mutable std::mutex m_mutex;
    std::set<NativeHandle> m_open;   // handles opened here and not closed
    std::set<std::string> m_bridges; // describe() of the devices that proved to be bridges
};

} // namespace platform::windows
