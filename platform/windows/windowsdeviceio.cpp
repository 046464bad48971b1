/*
 * Turns device paths and handles into SCSI commands, storage numbers and USB identities, with
 * Win32Api as the only way to the system. A handle has to come from open(), which records it in
 * m_open; passThrough, queryAdapter and queryUsbIdentity turn away any other number. passThrough
 * also watches the replies: one that passes as a chip-ID reply makes it look up the USB device
 * behind the handle and store it in m_bridges, which answeredAsBridge later consults. The identity
 * comes from matching storage numbers across class interfaces and then climbing the device tree.
 * One mutex guards both sets and is not held during system calls.
 */
#include "platform/windows/windowsdeviceio.h"

#include "platform/bridgeproof.h"

#include <windows.h>
// After windows.h.
#include <ntddscsi.h>
#include <winioctl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace platform::windows
{

// The request code copies one block type over the other and places the sense bytes right behind it
// at 56, so both must be exactly this long. A 32-bit build stops here, as its blocks hold a
// shorter pointer.
static_assert(sizeof(SCSI_PASS_THROUGH) == kBlockLength && sizeof(SCSI_PASS_THROUGH_DIRECT) == kBlockLength,
              "the 64-bit block layout");
static_assert(sizeof(STORAGE_DEVICE_NUMBER) == 12, "the storage number layout");

// Zero falls through to the default and stays zero, so a caller can wrap a call's result directly,
// as close() does.
std::uint32_t map_win32_error(std::uint32_t e)
{
    switch (e) {
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
        return kErrorFileNotFound;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return kErrorBusy;
    case ERROR_OUTOFMEMORY:
        return kErrorNotEnoughMemory;
    case ERROR_INVALID_FUNCTION:
        return kErrorNotSupported;
    case ERROR_TIMEOUT:
        return kErrorSemTimeout;
    case 433: // ERROR_NO_SUCH_DEVICE
    case ERROR_DEV_NOT_EXIST:
    case ERROR_DEVICE_REMOVED:
    case ERROR_FILE_INVALID:
        return kErrorDeviceNotConnected;
    default:
        return e;
    }
}

namespace
{

// The length test comes first, so that begin() + n stays inside s. The casts matter because
// toupper is undefined for negative char values.
bool starts_with_nocase(const std::string &s, const char *prefix)
{
    const std::size_t n = std::strlen(prefix);
    return s.size() >= n && std::equal(s.begin(), s.begin() + n, prefix, [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) ==
                      std::toupper(static_cast<unsigned char>(b));
           });
}

bool contains_nocase(std::string s, std::string part)
{
    for (char &c : s)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    for (char &c : part)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return s.find(part) != std::string::npos;
}

} // namespace

// Writes *number only on success; on an error or a short reply the caller's value stays as it was.
std::uint32_t storage_number_of(Win32Api &api, Handle handle, StorageNumber *number)
{
    Bytes out;
    const std::uint32_t e = api.ioctl(handle, IOCTL_STORAGE_GET_DEVICE_NUMBER, {}, 12, &out);
    if (e != 0)
        return map_win32_error(e);
    if (out.size() < 12)
        return kErrorNotSupported;
    number->deviceType = read32(out, 0);
    number->deviceNumber = read32(out, 4);
    number->partitionNumber = read32(out, 8);
    return 0;
}

// Finds the interface whose storage number equals the given one, climbs from its instance to the
// USB device, then builds the identity from instance ID and arrival stamp. *identity is emptied
// first, so an early return leaves no old device in it.
std::uint32_t usb_identity_of(Win32Api &api, const StorageNumber &number, UsbDeviceIdentity *identity)
{
    *identity = UsbDeviceIdentity();
    const char *guid = number.deviceType == kStorageDisk    ? kGuidDisk
                       : number.deviceType == kStorageCdrom ? kGuidCdrom
                                                            : nullptr;
    if (!guid)
        return kErrorNotSupported;
    std::string instance;
    for (const InterfaceEntry &i : api.classInterfaces(guid)) {
        std::uint32_t error = 0;
        // Access 0 is enough to ask for the storage number and does not ask for read or write
        // rights on disks that are none of our business.
        const Handle h = api.createFile(i.path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, &error);
        // An interface that cannot be opened is passed over instead of ending the search, since
        // the wanted one may come later.
        if (h == kNoHandle)
            continue;
        StorageNumber n;
        const std::uint32_t e = storage_number_of(api, h, &n);
        api.closeHandle(h);
        // Type and number are compared together, because disks and CD-ROMs are numbered
        // separately: disk 1 and CD-ROM 1 can exist at once. The partition number plays no part.
        if (e == 0 && n.deviceType == number.deviceType && n.deviceNumber == number.deviceNumber) {
            instance = i.instanceId;
            break;
        }
    }
    if (instance.empty())
        return kErrorFileNotFound;
    // Up to the USB device itself: past the storage function and any
    // interface of a composite device ("USB\VID_x&PID_y&MI_00\...").
    std::string usb;
    // The climb starts at the parent, so the storage instance itself is not considered. An ID such
    // as "USBSTOR\..." fails the prefix test at its fourth character, "USB\VID_x&PID_y&MI_00\..."
    // fails the second test, and its parent "USB\VID_x&PID_y\..." is taken. Stopping at the first
    // match keeps the hubs further up out of it.
    for (std::string id = api.parent(instance); !id.empty(); id = api.parent(id)) {
        if (starts_with_nocase(id, "USB\\") && !contains_nocase(id, "&MI_")) {
            usb = id;
            break;
        }
    }
    if (usb.empty())
        return kErrorNotSupported;
    // The words "arrival" and "node" keep the two kinds of stamp from ever comparing equal.
    // Without either stamp a replugged device would look the same as before, so the lookup fails
    // instead.
    std::string stamp, address;
    if (api.deviceProperty(usb, "arrival", &stamp))
        stamp = "arrival " + stamp;
    else if (api.deviceProperty(usb, "devnode", &stamp))
        stamp = "node " + stamp;
    else
        return kErrorDeviceNotConnected; // it left while being looked at
    identity->device = usb + " (" + stamp + ")";
    // The address is optional: when it cannot be read, the field keeps its default and the
    // identity still counts as found.
    if (api.deviceProperty(usb, "address", &address))
        identity->address = std::uint32_t(std::strtoul(address.c_str(), nullptr, 10));
    return 0;
}

// Takes m_mutex itself, so it must not be called with the lock held; std::mutex is not recursive.
bool WindowsDeviceIo::isOpen(NativeHandle handle) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open.count(handle) != 0;
}

std::uint32_t WindowsDeviceIo::open(const std::string &devicePath, NativeHandle *handle)
{
    *handle = kInvalidHandle;
    std::uint32_t error = 0;
    const Handle h = m_api.createFile(devicePath, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, &error);
    // A failure that left no error code becomes kErrorGenFailure, since returning 0 would tell the
    // caller that the open succeeded.
    if (h == kNoHandle)
        return map_win32_error(error ? error : kErrorGenFailure);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open.insert(h);
    *handle = h;
    return 0;
}

std::uint32_t WindowsDeviceIo::close(NativeHandle handle)
{
    {
        // A handle not opened here is never handed to CloseHandle: its
        // number may be another object's handle in this process.
        std::lock_guard<std::mutex> lock(m_mutex);
        // The number is forgotten before it is closed. The other way round, Windows could give the
        // freed number to an open() on another thread, and this erase would then drop the new
        // handle. A second close of the same handle ends here.
        if (m_open.erase(handle) == 0)
            return kErrorInvalidHandle;
    }
    return map_win32_error(m_api.closeHandle(handle));
}

// Builds one request for either the direct or the buffered call, sends it and unpacks status,
// sense and data. A return of 0 means that the request got through; the command itself may still
// have failed, which scsiStatus and sense tell. Local errors are returned and also stored in
// systemError.
std::uint32_t WindowsDeviceIo::passThrough(NativeHandle handle, const PassThroughRequest &r,
                                           PassThroughResult *result)
{
    *result = PassThroughResult();
    if (!isOpen(handle))
        return result->systemError = kErrorInvalidHandle;
    // The upper limit on cdbLength protects the copy into the block's fixed Cdb array below. A
    // null data pointer is accepted only with a length of 0.
    if (!r.cdb || r.cdbLength < 6 || r.cdbLength > kMaxCdbLength || (r.length && !r.data) ||
        r.direction > kDataIn)
        return result->systemError = kErrorInvalidParameter;
    auto *data = static_cast<std::uint8_t *>(r.data);
    const bool in = r.direction == kDataIn;

    SCSI_PASS_THROUGH_DIRECT block{}; // the buffered block has the same fields
    block.Length = sizeof block;
    block.TargetId = 1;
    block.CdbLength = r.cdbLength;
    block.SenseInfoLength = kSenseLength;
    // A command without data is sent as unspecified, whatever direction the request names.
    block.DataIn = r.length == 0 ? SCSI_IOCTL_DATA_UNSPECIFIED
                   : in          ? SCSI_IOCTL_DATA_IN
                                 : SCSI_IOCTL_DATA_OUT;
    block.DataTransferLength = r.length;
    block.TimeOutValue = r.timeoutSeconds;
    block.SenseInfoOffset = kSenseOffset;
    std::memcpy(block.Cdb, r.cdb, r.cdbLength);

    // A direct request carries only block and sense, 88 bytes. A buffered one appends the data:
    // 512 bytes make 600.
    Bytes request(r.direct ? kBufferedDataOffset : kBufferedDataOffset + r.length, 0);
    std::uint32_t code = IOCTL_SCSI_PASS_THROUGH_DIRECT;
    DataBuffer buffer{data, r.length, !in};
    if (!r.direct) {
        code = IOCTL_SCSI_PASS_THROUGH;
        SCSI_PASS_THROUGH buffered{};
        // The two blocks differ in one field, a pointer in the direct one and an offset in the
        // buffered one, at the same place. The offset is therefore set after this copy, which
        // would otherwise overwrite it.
        std::memcpy(&buffered, &block, sizeof buffered);
        buffered.DataBufferOffset = kBufferedDataOffset;
        std::memcpy(request.data(), &buffered, sizeof buffered);
        if (!in && r.length)
            std::memcpy(request.data() + kBufferedDataOffset, data, r.length);
    } else {
        block.DataBuffer = nullptr; // the live buffer travels beside the block
        std::memcpy(request.data(), &block, sizeof block);
    }

    Bytes out;
    // The reply may be as long as the request, which for a buffered read leaves room for the data
    // behind the sense bytes.
    const std::uint32_t e =
        m_api.ioctl(handle, code, request, request.size(), &out, r.direct && r.length ? &buffer : nullptr);
    if (e != 0) {
        result->systemError = map_win32_error(e);
        return result->systemError;
    }
    // Status, sense and moved length are all read from these first 88 bytes, so a shorter reply
    // cannot be used.
    if (out.size() < kBufferedDataOffset)
        return result->systemError = kErrorGenFailure;
    result->scsiStatus = out[offsetof(SCSI_PASS_THROUGH, ScsiStatus)];
    std::memcpy(result->sense, out.data() + kSenseOffset, kSenseLength);
    // The reported length is capped at what was asked, so the residual cannot wrap below zero and
    // the memset below stays in the buffer. With 512 asked and 36 moved, the residual is 476 and
    // bytes 36 to 511 are cleared.
    const std::uint32_t moved =
        std::min(read32(out, offsetof(SCSI_PASS_THROUGH, DataTransferLength)), r.length);
    result->residual = r.length - moved;
    if (in && r.length) {
        if (!r.direct)
            std::memcpy(data, out.data() + kBufferedDataOffset,
                        std::min<std::size_t>(moved, out.size() - kBufferedDataOffset));
        // What the device did not send is zero, never what the buffer held.
        std::memset(data + moved, 0, r.length - moved);
    }
    // Judged after the tail was cleared, so old buffer contents cannot pass for a reply.
    if (is_chip_id_reply(r.cdb, r.cdbLength, r.direction, data, r.length, result->residual,
                         result->scsiStatus)) {
        // queryUsbIdentity locks m_mutex through isOpen, so the lock is taken only after it
        // returns. If the lookup fails, the command still succeeds; the device is just not
        // recorded as a bridge.
        UsbDeviceIdentity usb;
        if (queryUsbIdentity(handle, &usb) == 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bridges.insert(describe(usb));
        }
    }
    return 0;
}

// An empty identity is refused before the lookup. Entries are only added while the object lives.
bool WindowsDeviceIo::answeredAsBridge(const UsbDeviceIdentity &usb) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return !usb.empty() && m_bridges.count(describe(usb)) != 0;
}

std::uint32_t WindowsDeviceIo::queryAdapter(NativeHandle handle, AdapterProperty *property)
{
    *property = AdapterProperty();
    if (!isOpen(handle))
        return kErrorInvalidHandle;
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageAdapterProperty;
    query.QueryType = PropertyStandardQuery;
    Bytes in(sizeof query), out;
    std::memcpy(in.data(), &query, sizeof query);
    const std::uint32_t e = m_api.ioctl(handle, IOCTL_STORAGE_QUERY_PROPERTY, in, 32, &out);
    if (e != 0)
        return map_win32_error(e);
    // The alignment mask at 16 and the request-block type at 30.
    if (out.size() < 31)
        return kErrorNotSupported;
    property->alignmentMask = read32(out, 16);
    property->srbType = out[30];
    return 0;
}

// Opens the path for this one question. The handle stays out of m_open and is closed whether or
// not the query worked.
std::uint32_t WindowsDeviceIo::queryStorageNumber(const std::string &path, StorageNumber *number)
{
    *number = StorageNumber();
    std::uint32_t error = 0;
    const Handle h = m_api.createFile(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, &error);
    if (h == kNoHandle)
        return map_win32_error(error ? error : kErrorGenFailure);
    const std::uint32_t e = storage_number_of(m_api, h, number);
    m_api.closeHandle(h);
    return e;
}

// Reads the storage number, walks the tree, then reads the number again through the same handle.
// *identity is filled only when both readings agree.
std::uint32_t WindowsDeviceIo::queryUsbIdentity(NativeHandle handle, UsbDeviceIdentity *identity)
{
    *identity = UsbDeviceIdentity();
    if (!isOpen(handle))
        return kErrorInvalidHandle;
    StorageNumber before, after;
    if (const std::uint32_t e = storage_number_of(m_api, handle, &before); e != 0)
        return e;
    UsbDeviceIdentity found;
    if (const std::uint32_t e = usb_identity_of(m_api, before, &found); e != 0)
        return e;
    // The handle must still reach that number: a disk that left and another
    // that took its number meanwhile would give a stranger's identity.
    if (const std::uint32_t e = storage_number_of(m_api, handle, &after); e != 0)
        return e;
    if (after.deviceType != before.deviceType || after.deviceNumber != before.deviceNumber)
        return kErrorDeviceNotConnected;
    *identity = found;
    return 0;
}

} // namespace platform::windows
