/*
 * Decides whether a storage device is a supported bridge, and translates between USB nodes, device
 * paths, interface paths and drive letters through the platform backend. The full search first
 * turns a USB node into a device path with storagePathOfNode, then runs isTarget_common on it, and
 * calls findInterfacePath for the accepted ones. The target test fills the record's roles as it
 * goes, and tests of the same path are serialized by a mutex shared through a static map. The
 * remaining functions hold no state and report failure through empty strings, false or preset
 * defaults.
 */
#include "qtbridge/enum_usb_common.h"

#include "bridge/icseries.h"
#include "bridge/sptiperiph.h"
#include "bridge/sptiusb.h"
#include "common/log.h"
#include "platform/platform.h"

#include <QString>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

namespace
{

// Target tests of one device path take turns: the full search, and the
// arrivals of a disk and of its volume, may otherwise ask one bridge at the
// same time (and assign it two different track IDs).
std::shared_ptr<std::mutex> path_turn(const std::string &path)
{
    // Guards the map only. It is released on return, before the caller waits for its turn, so a
    // slow device doesn't hold up tests of other paths.
    static std::mutex guard;
    static std::map<std::string, std::weak_ptr<std::mutex>> turns;
    std::lock_guard<std::mutex> lock(guard);
    // The map holds weak pointers, so a mutex lives only as long as some test uses it. A new path
    // gets an empty entry, whose lock() yields null just like an expired one.
    std::shared_ptr<std::mutex> m = turns[path].lock();
    if (!m) {
        m = std::make_shared<std::mutex>();
        turns[path] = m;
    }
    // Dropping expired entries keeps the map from growing with each path ever tested. The entry
    // for this path survives because m still owns its mutex.
    for (auto it = turns.begin(); it != turns.end();)
        it = it->second.expired() ? turns.erase(it) : std::next(it);
    return m;
}

} // namespace

bool isTarget_common(Dlist::DEVICE_INF &dev)
{
    // The record's own lock is not enough here, as two tests may use different records for one
    // path. The pointer is declared before the guard so that the mutex is unlocked before it can
    // be destroyed.
    const std::shared_ptr<std::mutex> turn = path_turn(dev.userData(Dlist::RoleDevicePath));
    std::lock_guard<std::mutex> myTurn(*turn);

    std::string name;
    std::uint32_t trackId = 0;
    std::uint32_t icUuid = Dlist::kIcUuidUnknown;
    dev.open_fd();
    if (dev.is_invalid())
        return false;

    bool result = false;
    SptiUsb usb;
    ICSeries series;
    if (usb.is_supported(dev) && usb.get_icseries(dev, &series)) {
        dev.setUserData(Dlist::RoleIcSeries, series);
        // From here on the device counts as a bridge. A failure in the steps below is logged and
        // costs only the values not yet read, not the acceptance.
        result = true;
        try {
            // The steps run in order and the first failure skips the rest. If the name is read but
            // the track ID write fails, the record gets the name, track ID 0 and UUID 0xFFFFFFFF,
            // and the result is still true.
            if (usb.fw_write_unlock(dev) != 0)
                throw std::runtime_error("FW unlock write failed");
            if (usb.get_device_str(dev, &name) != 0) {
                name.clear();
                throw std::runtime_error("Inquiry device failed.");
            }
            if (usb.write_trackID_autogen(dev, &trackId) != 0) {
                // The failure value is put back in case the call changed the variable before it
                // failed.
                trackId = 0;
                throw std::runtime_error("Write trackID failed.");
            }
            SptiPeriph periph;
            if (periph.efuse_read_ic_uuid(dev, &icUuid) != 0) {
                icUuid = Dlist::kIcUuidUnknown;
                throw std::runtime_error("Read efuse ic uuid failed.");
            }
        } catch (const std::exception &e) {
            MP_LOG(LogLevel::Critical, "isTarget_common", "%s", e.what());
        }
        // Written after success and failure alike, so an accepted device holds all three roles. A
        // rejected one gets none of them.
        dev.setUserData(Dlist::RoleDeviceName, name);
        dev.setUserData(Dlist::RoleTrackId, trackId);
        dev.setUserData(Dlist::RoleIcUuid, icUuid);
    }
    dev.close_fd();
    return result;
}

std::string makeDevicePath(std::uint32_t deviceType, std::uint32_t deviceNumber)
{
    return platform::backend().paths().makeDevicePath(deviceType, deviceNumber);
}

int parseDevicePath(const std::string &path, std::uint32_t *deviceType)
{
    // Preset so that the caller reads "no storage" if the parser leaves the type alone.
    std::uint32_t type = platform::kStorageNone;
    const int n = platform::backend().paths().parseDevicePath(path, &type);
    if (deviceType)
        *deviceType = type;
    return n;
}

bool queryStorageNumber(const std::string &path, std::uint32_t *deviceType, std::uint32_t *deviceNumber)
{
    platform::StorageNumber n;
    // On failure neither output is written, so callers keep the values they passed in. Either
    // pointer may be null.
    if (platform::backend().deviceIo().queryStorageNumber(path, &n) != 0)
        return false;
    if (deviceType)
        *deviceType = n.deviceType;
    if (deviceNumber)
        *deviceNumber = n.deviceNumber;
    return true;
}

std::string storagePathOfNode(const std::string &deviceNode)
{
    platform::UsbTree &tree = platform::backend().usbTree();
    const std::vector<std::string> below = tree.descendants(deviceNode);
    if (below.empty())
        return {};
    const std::set<std::string> descendants(below.begin(), below.end());
    const std::vector<platform::StorageInterface> interfaces = tree.storageInterfaces();

    // A device with both interfaces is listed twice, disk first; the disk
    // one is the device's, so each device is examined once.
    std::set<std::string> examined;
    bool examinedAny = false;
    std::string path;
    for (const platform::StorageInterface &i : interfaces) {
        // The insert reports false for a node already seen, which skips its second interface.
        if (!descendants.count(i.deviceNode) || !examined.insert(i.deviceNode).second)
            continue;
        examinedAny = true;
        // Cleared for each node, so with several storage nodes below the device the last one
        // examined decides: if its query fails the result is empty, even when an earlier node gave
        // a path.
        path.clear();
        std::uint32_t type = 0, number = 0;
        if (queryStorageNumber(i.interfacePath, &type, &number))
            path = makeDevicePath(type, number);
    }
    return examinedAny ? path : std::string();
}

void findInterfacePath(Dlist::DEVICE_INF &dev)
{
    std::uint32_t type = 0;
    const int number = parseDevicePath(dev.userData(Dlist::RoleDevicePath), &type);
    if (type != platform::kStorageDisk && type != platform::kStorageCdrom)
        return;
    for (const std::string &path : platform::backend().usbTree().interfacePaths(type)) {
        std::uint32_t t = 0, n = 0;
        // Type and number must both agree, because disks and CD-ROM drives are numbered
        // separately: disk 1 and CD-ROM 1 can exist together. The role stays unset when nothing
        // matches, and the last match wins if there are several.
        if (queryStorageNumber(path, &t, &n) && t == type && static_cast<int>(n) == number)
            dev.setUserData(Dlist::RoleInterfacePath, path);
    }
}

bool get_drive_letter(const std::string &devicePath, std::string &drive)
{
    drive.clear();
    std::string found;
    // An empty letter counts as a failure too, so true guarantees a non-empty drive; on false it
    // has been cleared.
    if (!platform::backend().volumes().driveOfDisk(devicePath, &found) || found.empty())
        return false;
    drive = found;
    return true;
}

void get_volume_info(const std::string &drive, std::wstring &label, std::wstring &fileSystem,
                     std::wstring &partitionStyle, bool *readOnly, const std::wstring &defaultText)
{
    // The defaults go in first, so that each early return below leaves displayable text. readOnly
    // has no default here: it is written only when the volume information was read, so the caller
    // must preset it.
    label = defaultText;
    fileSystem = defaultText;
    partitionStyle = defaultText;
    if (drive.empty())
        return;
    platform::VolumeInfo info;
    if (!platform::backend().volumes().volumeInfo(drive, &info))
        return;
    if (info.haveInfo) {
        label = QString::fromStdString(info.label).toStdWString();
        fileSystem = QString::fromStdString(info.fileSystem).toStdWString();
        if (readOnly)
            *readOnly = info.readOnly;
    }
    // Evaluated even without haveInfo, so a volume whose label can't be read may still show its
    // partition style. An unlisted style keeps the default text.
    switch (info.partitionStyle) {
    case platform::kStyleMbr:
        partitionStyle = L"MBR";
        break;
    case platform::kStyleGpt:
        partitionStyle = L"GPT";
        break;
    case platform::kStyleRaw:
        partitionStyle = L"RAW";
        break;
    default:
        break;
    }
}
