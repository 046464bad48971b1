// The USB device tree: host controllers, hubs, ports, the device on a port,
// its descendants and the disk / CD-ROM objects below them.
//
// Identifiers are opaque strings chosen by the backend; they stay the same
// while the object is present. Lists come in the system's order, which the
// logic relies on (the last storage object found for a device wins).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform
{

// Connection state of a port (0 = nothing connected, as the original platform counts).
enum PortConnection : std::uint32_t {
    kNoDeviceConnected = 0,
    kDeviceConnected = 1,
};

struct UsbPort {
    std::uint32_t index = 0; // connection index, 1 based
    std::uint32_t connection = kNoDeviceConnected;
    bool isHub = false;
    std::string hubName;     // the hub's name when isHub (for hubPorts)
    std::string deviceNode;  // the device node on the port; empty when its lookup failed
    std::string description; // the device's description text
};

// An interface of a storage object: a disk or CD-ROM class interface.
struct StorageInterface {
    std::string deviceNode;    // the device node that exposes the interface
    std::uint32_t kind = 0;    // kStorageDisk or kStorageCdrom
    std::string interfacePath; // opens with DeviceIo::queryStorageNumber
};

class UsbTree
{
public:
    virtual ~UsbTree() = default;

    // Present host controllers, in the system's order.
    virtual std::vector<std::string> hostControllers() = 0;

    // The root hub of a controller. False when the controller does not answer.
    virtual bool rootHub(const std::string &controller, std::string *hubName) = 0;

    // The downstream ports of a hub, 1 to its port count, each with its
    // connection state and attached device. False when the hub cannot be
    // opened or does not answer (the walk then skips it).
    virtual bool hubPorts(const std::string &hubName, std::vector<UsbPort> *ports) = 0;

    // Every descendant of a device node (children, their children, ...), the
    // node itself excluded. Empty when it has none or is gone.
    virtual std::vector<std::string> descendants(const std::string &deviceNode) = 0;

    // The disk and CD-ROM interfaces of all present devices, in the system's
    // order; a device with both appears twice, disk first.
    virtual std::vector<StorageInterface> storageInterfaces() = 0;

    // The interfaces of one kind (kStorageDisk, kStorageCdrom), in the
    // system's order, as findInterfacePath walks them.
    virtual std::vector<std::string> interfacePaths(std::uint32_t kind) = 0;
};

} // namespace platform
