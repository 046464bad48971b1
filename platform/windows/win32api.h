// The Win32 calls of the Windows backend, behind one narrow interface.
//
// Every call the backend makes to the system is one transaction: a Call (the
// function's name and its arguments as text, byte buffers as hex) and an
// Answer (the system's error code and the results as text). The real
// implementation (realwin32api.h) makes the calls; it can also write every
// transaction to a file, one line each, and the replay implementation
// (replaywin32api.h) answers from such files. The typed helpers below build
// the calls and read the answers, so that the backend never sees the text.
#pragma once

#include "platform/processrunner.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace platform::windows
{

using Bytes = std::vector<std::uint8_t>;

// The little-endian 32-bit value at a byte offset of an answer; 0 when the
// answer is too short to hold it.
inline std::uint32_t read32(const Bytes &b, std::size_t at)
{
    std::uint32_t v = 0;
    if (b.size() >= at + 4)
        std::memcpy(&v, b.data() + at, 4);
    return v;
}
using Handle = std::intptr_t; // a HANDLE (or a notification handle) as a number
constexpr Handle kNoHandle = -1;

// Interface classes, in the registry form.
constexpr const char *kGuidDisk = "{53F56307-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr const char *kGuidCdrom = "{53F56308-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr const char *kGuidVolume = "{53F5630D-B6BF-11D0-94F2-00A0C91EFB8B}";
constexpr const char *kGuidUsbHostController = "{3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}";

struct Field {
    std::string name;
    std::string value;
};

std::string to_hex(const std::uint8_t *data, std::size_t length);
inline std::string to_hex(const Bytes &b)
{
    return to_hex(b.data(), b.size());
}
// False for text that is not an even number of hex digits.
bool from_hex(const std::string &text, Bytes *out);

struct Call {
    explicit Call(std::string callName) : name(std::move(callName)) {}
    std::string name;
    std::vector<Field> args;
    // Live objects of a real call, not part of its text: the data buffer
    // that a direct pass-through block points at, and a window handle.
    std::uint8_t *buffer = nullptr;
    std::size_t bufferLength = 0;
    std::intptr_t window = 0;

    Call &arg(const std::string &n, const std::string &v)
    {
        args.push_back({n, v});
        return *this;
    }
    Call &arg(const std::string &n, std::uint64_t v) { return arg(n, std::to_string(v)); }
    Call &hex(const std::string &n, const Bytes &v) { return arg(n, to_hex(v)); }
    std::string arg(const std::string &n) const;
    // "Name a=1 b=x": the key a replay looks answers up by.
    std::string text() const;
};

struct Answer {
    std::uint32_t error = 0; // the system's error code; 0 for success
    std::vector<Field> fields;

    Answer &add(const std::string &n, const std::string &v)
    {
        fields.push_back({n, v});
        return *this;
    }
    Answer &add(const std::string &n, std::uint64_t v) { return add(n, std::to_string(v)); }
    std::string value(const std::string &n) const; // the first of that name, empty when none
    std::vector<std::string> values(const std::string &n) const;
    std::uint64_t number(const std::string &n) const; // 0 when absent or not a number
    Bytes bytes(const std::string &n) const;          // empty when absent or not hex
    // "error=0 a=1 ...".
    std::string text() const;
};

// One transaction as a line of a replay file: "<call> -> <answer>".
std::string transaction_line(const Call &call, const Answer &answer);
// Reads a line back. False for a line that is not a transaction.
bool parse_transaction(const std::string &line, Call *call, Answer *answer);

// A device interface of a class and the device instance that exposes it.
struct InterfaceEntry {
    std::string path;
    std::string instanceId;
};

// A present device: its instance ID, driver key name and description.
struct DeviceEntry {
    std::string instanceId;
    std::string driverKey;
    std::string description;
};

struct VolumeFacts {
    std::string label;
    std::string fileSystem;
    std::uint32_t flags = 0; // the file system flags
};

// The data buffer of a pass-through request that travels beside its block.
struct DataBuffer {
    std::uint8_t *data = nullptr;
    std::size_t length = 0;
    bool toDevice = false; // its contents go to the device (else they come back)
};

class Win32Api
{
public:
    virtual ~Win32Api() = default;
    virtual Answer transact(const Call &call) = 0;

    // CreateFileW(path, access, share, OPEN_EXISTING). kNoHandle and *error on failure.
    Handle createFile(const std::string &path, std::uint32_t access, std::uint32_t share,
                      std::uint32_t *error);
    std::uint32_t closeHandle(Handle handle);
    // DeviceIoControl with an output buffer of outSize bytes; *out holds the
    // bytes returned. `data`: the buffer a direct pass-through block names.
    std::uint32_t ioctl(Handle handle, std::uint32_t code, const Bytes &in, std::size_t outSize, Bytes *out,
                        DataBuffer *data = nullptr);
    // The interfaces of a class on present devices, device by device in the
    // set's order, each device's interfaces in member order.
    std::vector<InterfaceEntry> classInterfaces(const std::string &classGuid);
    // Present devices of every class, in the set's order.
    std::vector<DeviceEntry> presentDevices();
    // Present devices that expose any interface, in the set's order.
    std::vector<std::string> interfaceDevices();
    // The children of a device node (CM_Get_Child, CM_Get_Sibling); empty when none or gone.
    std::vector<std::string> children(const std::string &instanceId);
    // Its parent; empty when none or gone.
    std::string parent(const std::string &instanceId);
    // A property of a device node as text: "arrival" (the last arrival date,
    // 16 hex digits of its FILETIME), "devnode" (the node handle), "address".
    bool deviceProperty(const std::string &instanceId, const std::string &property, std::string *value);
    // Volume names ("\\?\Volume{...}\"), FindFirstVolumeW's order.
    std::vector<std::string> volumeNames();
    std::vector<std::string> volumePathNames(const std::string &volumeName);
    std::uint32_t volumeInformation(const std::string &root, VolumeFacts *facts);
    std::uint32_t setVolumeLabel(const std::string &root, const std::string &label);
    std::string windowsFolder();
    // GetVolumePathNameW: the mount point a path lies below ("C:\").
    std::string volumePathName(const std::string &path);
    // GetVolumeNameForVolumeMountPointW.
    std::string volumeNameForMountPoint(const std::string &mountPoint);
    // The page files in use ("\??\C:\pagefile.sys"). 0, or the error of the read.
    std::uint32_t pageFiles(std::vector<std::string> *files);
    // Flushes every file of the volume of a drive ("E:") to the device.
    std::uint32_t flushVolume(const std::string &drive);
    // Flushes, locks and dismounts the volume of a drive, so that its device
    // can leave at once.
    std::uint32_t dismountVolume(const std::string &drive);
    Handle registerNotification(std::intptr_t window, const std::string &classGuid, std::uint32_t *error);
    std::uint32_t unregisterNotification(Handle notification);
    // A program of the system folder (ProcessRunner).
    ProcessResult runProcess(const std::string &program, const std::vector<std::string> &args,
                             const std::string &input, std::chrono::milliseconds timeout);
};

// UTF-8 and UTF-16.
std::wstring widen(const std::string &utf8);
std::string narrow(const std::wstring &wide);

} // namespace platform::windows
