/*
 * Builds a text report by walking from host controllers through root hubs to ports, recursing at
 * each hub and looking up storage interfaces at each device. The helpers append to one shared
 * string and pass a longer indent down, so the order of the walk is the order of the lines. A
 * failure on the way becomes text or a skipped entry, and the walk goes on. The discovery report
 * takes another path: it runs the enumerator's search in a local event loop, then queries the
 * found records one by one and prints straight to stdout.
 */
#include "app/simlinereport.h"

#include "qtbridge/enum_device.h"
#include "qtbridge/qquiry_device.h"

#include <QEventLoop>

#include <algorithm>
#include <cstdio>

namespace
{

// INQUIRY text fields have a fixed width and no terminator, so the length comes from the caller.
// Only trailing padding goes: "ABC" and five spaces with n = 8 gives "ABC", and an all-blank field
// gives an empty string.
std::string trimmed(const std::uint8_t *p, std::size_t n)
{
    std::string s(reinterpret_cast<const char *>(p), n);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
        s.pop_back();
    return s;
}

// A standard INQUIRY of 36 bytes, as the target test sends it.
std::string inquiry_text(platform::DeviceIo &io, const std::string &path)
{
    platform::NativeHandle h = platform::kInvalidHandle;
    if (std::uint32_t rc = io.open(path, &h))
        return "cannot open (error " + std::to_string(rc) + ")";
    // Byte 4 is the allocation length and must not exceed the size of data; the bytes not listed
    // are zero.
    const std::uint8_t cdb[12] = {0x12, 0, 0, 0, 36, 0};
    std::uint8_t data[36] = {};
    platform::PassThroughRequest req;
    req.cdb = cdb;
    req.cdbLength = sizeof cdb;
    req.data = data;
    req.length = sizeof data;
    req.direction = platform::kDataIn;
    platform::PassThroughResult res;
    const std::uint32_t rc = io.passThrough(h, req, &res);
    // Closed before either result is checked, so both failure returns below leave no open handle.
    io.close(h);
    if (rc)
        return "INQUIRY failed (error " + std::to_string(rc) + ")";
    if (res.scsiStatus)
        return "INQUIRY failed (status " + std::to_string(res.scsiStatus) + ")";
    char type[8];
    // The low five bits hold the peripheral type, the upper three a qualifier: 0x65 prints as 5.
    // The value is at most 31, so it fits the buffer.
    std::snprintf(type, sizeof type, "%u", data[0] & 0x1F);
    return "\"" + trimmed(data + 8, 8) + "\" \"" + trimmed(data + 16, 16) + "\" revision \"" +
           trimmed(data + 32, 4) + "\", peripheral type " + type;
}

void device_lines(platform::Backend &b, const std::string &node, const std::string &indent, std::string *out)
{
    // Storage interfaces are listed for the whole tree, so only those whose node is among this
    // device's descendants belong under its port.
    const auto below = b.usbTree().descendants(node);
    for (const auto &i : b.usbTree().storageInterfaces()) {
        if (std::find(below.begin(), below.end(), i.deviceNode) == below.end())
            continue;
        platform::StorageNumber n;
        if (b.deviceIo().queryStorageNumber(i.interfacePath, &n) != 0)
            continue;
        const std::string path = b.paths().makeDevicePath(n.deviceType, n.deviceNumber);
        *out += indent + path + "  " + inquiry_text(b.deviceIo(), path) + "\n";
        std::string drive;
        platform::VolumeInfo info;
        // The order of the tests matters: driveOfDisk fills the drive that volumeInfo then looks
        // up.
        if (n.deviceType == platform::kStorageDisk && b.volumes().driveOfDisk(path, &drive) &&
            b.volumes().volumeInfo(drive, &info)) {
            const char *style = info.partitionStyle == platform::kStyleGpt   ? "GPT"
                                : info.partitionStyle == platform::kStyleMbr ? "MBR"
                                                                             : "RAW";
            *out += indent + "  volume " + drive + ": " + info.fileSystem + " \"" + info.label + "\" " +
                    style + (info.readOnly ? " read-only" : "") + "\n";
        }
    }
}

void hub_lines(platform::Backend &b, const std::string &hub, const std::string &indent, std::string *out)
{
    std::vector<platform::UsbPort> ports;
    if (!b.usbTree().hubPorts(hub, &ports)) {
        *out += indent + "(the hub does not answer)\n";
        return;
    }
    for (const auto &p : ports) {
        std::string line = indent + "port " + std::to_string(p.index) + ": ";
        if (p.connection == platform::kNoDeviceConnected) {
            *out += line + "empty\n";
            continue;
        }
        *out += line + p.description + (p.isHub ? "" : "  " + p.deviceNode) + "\n";
        if (p.isHub)
            hub_lines(b, p.hubName, indent + "  ", out);
        else
            device_lines(b, p.deviceNode, indent + "  ", out);
    }
}

} // namespace

std::string sim_line_report(platform::Backend &b)
{
    std::string out;
    int index = 0;
    for (const auto &c : b.usbTree().hostControllers()) {
        // Counted before the root hub is asked for, so a controller without one still uses up its
        // number.
        out += "USB host controller " + std::to_string(index++) + "\n";
        std::string hub;
        if (!b.usbTree().rootHub(c, &hub)) {
            out += "  (no root hub)\n";
            continue;
        }
        out += "  root hub\n";
        hub_lines(b, hub, "    ", &out);
    }
    return out;
}

void print_discovery_report()
{
    ENUM_DEVICE enumerator;
    QEventLoop loop;
    QObject::connect(&enumerator, &ENUM_DEVICE::diskList_isReady, &loop, &QEventLoop::quit);
    enumerator.on_searchDevice_triggered();
    // Blocks until diskList_isReady quits the loop; the device list is read only after that.
    loop.exec();

    Dlist::list *found = enumerator.deviceList();
    std::printf("Device search: %zu bridge(s) found.\n", found->devices.size());
    for (Dlist::DEVICE_INF &dev : found->devices) {
        qQuiry_device query;
        FLASH_INF inf;
        query.Quiry_Device(&dev, inf);
        std::printf("\n%s  (%s)\n", dev.userData(Dlist::RoleDeviceName).c_str(),
                    dev.userData(Dlist::RoleDevicePath).c_str());
        std::printf("  boot mode %s, firmware %s (%s), model %s (%s), link %s, force USB2 %s\n",
                    inf.boot_mode.c_str(), inf.fw_ver.c_str(), inf.fw_build_date.c_str(),
                    inf.ic_model.c_str(), inf.ic_pkg_type.c_str(), inf.usb_link_speed.c_str(),
                    inf.disconn_force_usb2.c_str());
        std::printf("  drive %s, %ls \"%ls\" %ls\n", inf.drive_letter.c_str(), inf.file_system.c_str(),
                    inf.volume_label.c_str(), inf.partition_style.c_str());
        // Pushes out the buffered lines before Print_FlashInf runs.
        std::fflush(stdout);
        inf.Print_FlashInf();
    }
}
