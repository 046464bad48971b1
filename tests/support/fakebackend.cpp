/*
 * Answers the platform calls from containers that a test fills in, and keeps what the caller sent.
 * Device commands need a handle from open, which accepts just the paths in present; passThrough
 * records the command and then lets the responder, if set, decide the outcome. Lookups that return
 * a bool or an error code fail on a key that was not entered and leave the output argument
 * untouched.
 */
#include "tests/support/fakebackend.h"

#include <cstring>

namespace fake
{

using namespace platform;

std::uint32_t FakeDeviceIo::open(const std::string &devicePath, NativeHandle *handle)
{
    if (!present.count(devicePath))
        return kErrorFileNotFound;
    *handle = nextHandle++;
    open_handles.insert(*handle);
    return 0;
}

std::uint32_t FakeDeviceIo::close(NativeHandle handle)
{
    return open_handles.erase(handle) ? 0u : static_cast<std::uint32_t>(kErrorInvalidHandle);
}

std::uint32_t FakeDeviceIo::passThrough(NativeHandle handle, const PassThroughRequest &request,
                                        PassThroughResult *result)
{
    *result = PassThroughResult{};
    // A command on an unknown or closed handle is refused before it is recorded, so it does not
    // show up in sent.
    if (!open_handles.count(handle))
        return result->systemError = kErrorInvalidHandle;
    SentCommand s;
    s.cdb.assign(request.cdb, request.cdb + request.cdbLength);
    s.length = request.length;
    s.direction = request.direction;
    s.direct = request.direct;
    // The address is kept as a number, for comparison only: the caller's buffer may be gone when a
    // test looks at it.
    s.dataAddress = reinterpret_cast<std::uintptr_t>(request.data);
    if (request.direction == kDataOut && request.data && request.length)
        s.dataOut.assign(static_cast<const std::uint8_t *>(request.data),
                         static_cast<const std::uint8_t *>(request.data) + request.length);
    // Recorded before the responder runs, so commands that it fails are in sent too, and it can
    // find the current one at the back.
    sent.push_back(std::move(s));
    // The responder's return value overwrites any systemError that it put in the result itself.
    if (responder)
        return result->systemError = responder(request, result);
    if (request.direction == kDataIn && request.data && request.length)
        std::memset(request.data, 0, request.length);
    return 0;
}

std::uint32_t FakeDeviceIo::queryAdapter(NativeHandle handle, AdapterProperty *property)
{
    if (!open_handles.count(handle))
        return kErrorInvalidHandle;
    ++adapterQueries;
    *property = adapter;
    return 0;
}

std::uint32_t FakeDeviceIo::queryStorageNumber(const std::string &path, StorageNumber *number)
{
    auto it = numbers.find(path);
    if (it == numbers.end())
        return kErrorFileNotFound;
    *number = it->second;
    return 0;
}

bool FakeUsbTree::rootHub(const std::string &controller, std::string *hubName)
{
    auto it = rootHubs.find(controller);
    if (it == rootHubs.end())
        return false;
    *hubName = it->second;
    return true;
}

bool FakeUsbTree::hubPorts(const std::string &hubName, std::vector<UsbPort> *ports)
{
    auto it = hubs.find(hubName);
    if (it == hubs.end())
        return false;
    *ports = it->second;
    return true;
}

std::vector<std::string> FakeUsbTree::descendants(const std::string &deviceNode)
{
    // An unknown node gives an empty list, the same answer as a node without descendants.
    auto it = children.find(deviceNode);
    return it == children.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> FakeUsbTree::interfacePaths(std::uint32_t kind)
{
    std::vector<std::string> out;
    for (const auto &i : interfaces)
        if (i.kind == kind)
            out.push_back(i.interfacePath);
    return out;
}

bool FakeVolumes::driveOfDisk(const std::string &devicePath, std::string *drive)
{
    auto it = drives.find(devicePath);
    if (it == drives.end())
        return false;
    *drive = it->second;
    return true;
}

bool FakeVolumes::volumeInfo(const std::string &drive, VolumeInfo *info)
{
    auto it = infos.find(drive);
    if (it == infos.end())
        return false;
    *info = it->second;
    return true;
}

int FakeFormatter::format(const FormatRequest &request, std::string *output)
{
    // A request is recorded even when result makes the call fail.
    requests.push_back(request);
    if (output)
        *output = result == 0 ? "formatted" : "failed";
    return result;
}

} // namespace fake
