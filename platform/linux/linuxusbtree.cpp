/*
 * Presents the USB hierarchy in sysfs as controllers, hubs, ports and storage objects, with folder
 * paths as identifiers. A walk starts with hostControllers(), gets the hub from rootHub() and
 * lists its ports with hubPorts(); a port holding a hub carries the name to pass to the next
 * hubPorts() call. descendants() and the storage interfaces use the same kind of path, so a disk
 * can be matched to the port it hangs on.
 */
#include "platform/linux/linuxusbtree.h"

#include "platform/deviceio.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>

namespace lnx
{

namespace
{

std::string base_name(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string devtype(const std::string &dir)
{
    const auto ev = parse_uevent(read_attr(dir, "uevent"));
    auto it = ev.find("DEVTYPE");
    return it == ev.end() ? std::string() : it->second;
}

// Root hubs have folders such as "usb1", while attached devices are named by bus and port, such as
// "1-2".
bool is_root_hub(const std::string &usbDevice)
{
    return base_name(usbDevice).compare(0, 3, "usb") == 0;
}

// A real sub-folder (not a link) that is a device of its own.
bool is_device_dir(const std::string &path)
{
    // lstat looks at the link itself, so a link to a folder fails the test where stat would accept
    // it.
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    return ::lstat((path + "/uevent").c_str(), &st) == 0;
}

bool is_plain_dir(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::string usb_description(const std::string &usbDevice)
{
    std::string product = read_attr(usbDevice, "product");
    if (!product.empty())
        return product;
    return "USB device " + read_attr(usbDevice, "idVendor") + ":" + read_attr(usbDevice, "idProduct");
}

LinuxUsbTree::LinuxUsbTree(SystemRoots roots, std::unique_ptr<DeviceLister> lister)
    : m_roots(std::move(roots)), m_lister(std::move(lister))
{
}

std::vector<std::string> LinuxUsbTree::usbDevices()
{
    std::vector<std::string> out;
    for (const std::string &p : m_lister->devices("usb"))
        if (devtype(p) == "usb_device")
            out.push_back(p);
    return out;
}

std::vector<std::string> LinuxUsbTree::hostControllers()
{
    std::vector<std::string> controllers;
    for (const std::string &dev : usbDevices())
        if (is_root_hub(dev))
            controllers.push_back(dev);
    return controllers;
}

// Controller and root hub are the same folder here, so the name is passed through once it has been
// checked.
bool LinuxUsbTree::rootHub(const std::string &controller, std::string *hubName)
{
    if (!is_root_hub(controller) || devtype(controller) != "usb_device")
        return false;
    *hubName = controller;
    return true;
}

bool LinuxUsbTree::hubPorts(const std::string &hubNameArg, std::vector<platform::UsbPort> *ports)
{
    const std::string hubName = hubNameArg; // it may live in *ports
    ports->clear();
    if (devtype(hubName) != "usb_device")
        return false;
    // A missing or unreadable attribute gives 0 here, so a device that is no hub ends with false
    // and an empty list.
    const long count = std::strtol(read_attr(hubName, "maxchild").c_str(), nullptr, 10);
    if (count <= 0)
        return false;
    // The hub interface holds the port folders.
    std::string hubIf;
    // Interface folders have a colon in their name, as in "1-2:1.0", which sets them apart from
    // devices attached to the hub. Class 09 is the USB hub class.
    for (const std::string &child : list_dir(hubName))
        if (child.find(':') != std::string::npos && devtype(hubName + "/" + child) == "usb_interface" &&
            read_attr(hubName + "/" + child, "bInterfaceClass") == "09")
            hubIf = hubName + "/" + child;
    if (hubIf.empty())
        return false;
    const std::string portPrefix = base_name(hubName) + "-port";
    for (long i = 1; i <= count; ++i) {
        platform::UsbPort port;
        port.index = std::uint32_t(i);
        // For port 3 of hub "1-2" this is ".../1-2:1.0/1-2-port3".
        const std::string portDir = hubIf + "/" + portPrefix + std::to_string(i);
        const std::string device = canonical(portDir + "/device");
        if (!device.empty() && devtype(device) == "usb_device") {
            port.connection = platform::kDeviceConnected;
            port.deviceNode = device;
            port.description = usb_description(device);
            if (read_attr(device, "bDeviceClass") == "09") {
                port.isHub = true;
                port.hubName = device;
            }
        }
        // Empty ports are added too, so the list has maxchild entries and port i stands at
        // position i - 1.
        ports->push_back(port);
    }
    return true;
}

// Lists a parent before its children and leaves out the start node. The result is empty when the
// start is not a device folder.
std::vector<std::string> LinuxUsbTree::descendants(const std::string &deviceNode)
{
    std::vector<std::string> out;
    std::function<void(const std::string &)> walk = [&](const std::string &dir) {
        for (const std::string &child : list_dir(dir)) {
            const std::string path = dir + "/" + child;
            // Links are skipped because sysfs links such as "subsystem" lead out of the subtree,
            // and others lead back up, which would make the recursion endless.
            if (!is_plain_dir(path))
                continue;
            // A folder without its own uevent file merely groups others; it is not listed, but the
            // walk still goes through it to the devices below.
            if (is_device_dir(path))
                out.push_back(path);
            walk(path);
        }
    };
    if (is_device_dir(deviceNode))
        walk(deviceNode);
    return out;
}

std::vector<platform::StorageInterface> LinuxUsbTree::storageInterfaces()
{
    std::vector<platform::StorageInterface> out;
    for (const std::string &p : m_lister->devices("block")) {
        BlockNode node;
        // Partitions are left out, as are nodes whose kind is 0, so a disk appears once however
        // many partitions it has.
        if (!find_block_node(m_roots, p, &node) || node.partition != 0 || node.kind == 0)
            continue;
        platform::StorageInterface s;
        s.deviceNode = node.syspath;
        s.kind = node.kind;
        s.interfacePath = node.syspath;
        out.push_back(s);
    }
    return out;
}

std::vector<std::string> LinuxUsbTree::interfacePaths(std::uint32_t kind)
{
    std::vector<std::string> out;
    for (const platform::StorageInterface &s : storageInterfaces())
        if (s.kind == kind)
            out.push_back(s.interfacePath);
    return out;
}

} // namespace lnx
