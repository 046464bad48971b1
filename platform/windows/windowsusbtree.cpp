/*
 * Reads the USB tree step by step, each answer naming what the next question needs. A controller
 * path leads through rootHub() to a hub name, hubPorts() opens that hub, and a port that is itself
 * a hub carries the name for the next hubPorts() call. A port's driver key ties it to a device
 * node, from which descendants() goes on. Storage interfaces are listed separately, by device
 * instance ID. Nothing is cached between calls, so results from different calls may reflect
 * different moments.
 */
#include "platform/windows/windowsusbtree.h"

#include "platform/deviceio.h"

#include <windows.h>
// After windows.h.
#include <winioctl.h>
#include <usbioctl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

namespace platform::windows
{

static_assert(sizeof(USB_NODE_INFORMATION) == 76, "the hub information layout");
// hubPorts() reads replies as raw bytes at these offsets, so a different packing has to stop the
// build instead of yielding wrong port states.
static_assert(offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceIsHub) == 24 &&
                  offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus) == 31,
              "the packed connection information layout");

namespace
{

// Room for 30 pipe entries after the fixed part.
constexpr std::size_t kConnectionInfoLength =
    sizeof(USB_NODE_CONNECTION_INFORMATION_EX) + 30 * sizeof(USB_PIPE_INFO);

// Copies the native byte order, which is little-endian on Windows: 3 becomes 03 00 00 00.
Bytes le32(std::uint32_t v)
{
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return b;
}

// UTF-16 little-endian text from `at` to the first zero unit or the end.
std::string utf16_at(const Bytes &b, std::size_t at)
{
    std::wstring w;
    // An odd last byte is ignored, since a unit needs two.
    for (std::size_t i = at; i + 1 < b.size(); i += 2) {
        const wchar_t c = wchar_t(b[i] | (b[i + 1] << 8));
        if (c == 0)
            break;
        w += c;
    }
    return narrow(w);
}

// Instance IDs and driver keys are compared without regard to case. The sizes are compared first
// because std::equal walks `b` for the length of `a`.
bool same_nocase(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

std::vector<std::string> WindowsUsbTree::hostControllers()
{
    std::vector<std::string> out;
    for (const InterfaceEntry &i : m_api.classInterfaces(kGuidUsbHostController))
        out.push_back(i.path);
    return out;
}

bool WindowsUsbTree::askName(Handle h, std::uint32_t code, const Bytes &fixedIn, std::size_t lengthAt,
                             std::string *name)
{
    const std::size_t fixed = lengthAt + 6; // the length and one character
    Bytes in = fixedIn, out;
    // Padding at the end keeps the port index, if there is one, at the front of both requests.
    in.resize(fixed, 0);
    if (m_api.ioctl(h, code, in, fixed, &out) != 0)
        return false;
    // The length covers the whole structure. With `lengthAt` 4 the fixed part is 10 bytes, and
    // "AB" with its zero needs 4 + 4 + 6 = 14; a length of 10 or less leaves room for no more than
    // the terminator. The upper bound limits what a bad reply can make the code allocate.
    const std::uint32_t actual = read32(out, lengthAt);
    if (actual <= fixed || actual > 65536)
        return false;
    in.resize(actual, 0);
    if (m_api.ioctl(h, code, in, actual, &out) != 0)
        return false;
    *name = utf16_at(out, lengthAt + 4);
    return !name->empty();
}

bool WindowsUsbTree::rootHub(const std::string &controller, std::string *hubName)
{
    hubName->clear();
    std::uint32_t error = 0;
    const Handle h = m_api.createFile(controller, GENERIC_WRITE, FILE_SHARE_WRITE, &error);
    if (h == kNoHandle)
        return false;
    // USB_ROOT_HUB_NAME: the actual length, then the name.
    const bool ok = askName(h, IOCTL_USB_GET_ROOT_HUB_NAME, {}, 0, hubName);
    m_api.closeHandle(h);
    return ok;
}

// False means that the hub could not be opened or described. A port that gives no usable answer is
// left out of the list, so callers must go by port.index and not by the position.
bool WindowsUsbTree::hubPorts(const std::string &hubName, std::vector<UsbPort> *ports)
{
    ports->clear();
    std::uint32_t error = 0;
    const Handle h = m_api.createFile("\\\\.\\" + hubName, GENERIC_WRITE, FILE_SHARE_WRITE, &error);
    if (h == kNoHandle)
        return false;
    Bytes out;
    if (m_api.ioctl(h, IOCTL_USB_GET_NODE_INFORMATION, Bytes(sizeof(USB_NODE_INFORMATION), 0),
                    sizeof(USB_NODE_INFORMATION), &out) != 0 ||
        out.size() < 7) {
        m_api.closeHandle(h);
        return false;
    }
    // The hub descriptor follows the node type; bNumberOfPorts is its third byte.
    const unsigned count = out[offsetof(USB_NODE_INFORMATION, u) + 2];
    // Fetched once per hub and searched for each connected port.
    const std::vector<DeviceEntry> devices = count ? m_api.presentDevices() : std::vector<DeviceEntry>();
    // Hub ports are numbered from 1.
    for (std::uint32_t index = 1; index <= count; ++index) {
        Bytes in = le32(index);
        in.resize(kConnectionInfoLength, 0);
        // The older request serves as a fallback. Its reply has the same layout up to the
        // connection status, so the same offsets fit both.
        if (m_api.ioctl(h, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, in, kConnectionInfoLength, &out) !=
                0 &&
            m_api.ioctl(h, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, in, kConnectionInfoLength, &out) != 0)
            continue;
        if (out.size() < offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus) + 4)
            continue;
        UsbPort port;
        port.index = index;
        port.connection = read32(out, offsetof(USB_NODE_CONNECTION_INFORMATION_EX, ConnectionStatus));
        port.isHub = out[offsetof(USB_NODE_CONNECTION_INFORMATION_EX, DeviceIsHub)] != 0;
        if (port.connection != kNoDeviceConnected) {
            // USB_NODE_CONNECTION_DRIVERKEY_NAME: the index, the actual length, the name.
            std::string driverKey;
            // Without a driver key or a matching device the port is still reported, just with no
            // device node set.
            if (askName(h, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, le32(index), 4, &driverKey)) {
                for (const DeviceEntry &d : devices)
                    if (same_nocase(d.driverKey, driverKey) && !d.instanceId.empty()) {
                        port.deviceNode = d.instanceId;
                        port.description = d.description;
                        break;
                    }
            }
            if (port.isHub && !askName(h, IOCTL_USB_GET_NODE_CONNECTION_NAME, le32(index), 4, &port.hubName))
                port.hubName.clear();
        }
        ports->push_back(port);
    }
    m_api.closeHandle(h);
    return true;
}

// Walks the tree with a stack instead of recursion. `seen` starts with the node itself, so that
// node is never in the result and a repeated child is neither listed nor followed twice. If A has
// B and C, B has E and C has D, the result is B, C, D, E.
std::vector<std::string> WindowsUsbTree::descendants(const std::string &deviceNode)
{
    std::vector<std::string> out;
    std::set<std::string> seen{deviceNode};
    std::vector<std::string> pending{deviceNode};
    while (!pending.empty()) {
        const std::string node = pending.back();
        pending.pop_back();
        for (const std::string &child : m_api.children(node)) {
            if (child.empty() || !seen.insert(child).second)
                continue;
            out.push_back(child);
            pending.push_back(child);
        }
    }
    return out;
}

// Takes the first matching interface per kind for each device. A device in both lists gives two
// entries, one in neither gives none; the order is that of interfaceDevices().
std::vector<StorageInterface> WindowsUsbTree::storageInterfaces()
{
    const std::vector<InterfaceEntry> disks = m_api.classInterfaces(kGuidDisk);
    const std::vector<InterfaceEntry> cdroms = m_api.classInterfaces(kGuidCdrom);
    auto first_of = [](const std::vector<InterfaceEntry> &list,
                       const std::string &id) -> const InterfaceEntry * {
        for (const InterfaceEntry &i : list)
            if (same_nocase(i.instanceId, id))
                return &i;
        return nullptr;
    };
    std::vector<StorageInterface> out;
    for (const std::string &id : m_api.interfaceDevices()) {
        if (const InterfaceEntry *d = first_of(disks, id))
            out.push_back({id, kStorageDisk, d->path});
        if (const InterfaceEntry *c = first_of(cdroms, id))
            out.push_back({id, kStorageCdrom, c->path});
    }
    return out;
}

std::vector<std::string> WindowsUsbTree::interfacePaths(std::uint32_t kind)
{
    const char *guid = kind == kStorageDisk ? kGuidDisk : kind == kStorageCdrom ? kGuidCdrom : nullptr;
    std::vector<std::string> out;
    if (!guid)
        return out;
    // The first interface of each device.
    std::string last;
    for (const InterfaceEntry &i : m_api.classInterfaces(guid)) {
        // Only neighbours are compared: devices X, X, Y give two paths, X, Y, X give three. The
        // test for an empty result keeps a first entry whose ID is empty, like the initial `last`.
        if (!out.empty() && i.instanceId == last)
            continue;
        out.push_back(i.path);
        last = i.instanceId;
    }
    return out;
}

} // namespace platform::windows
