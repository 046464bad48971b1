// The simulated USB bus of a production line: host controllers, hubs and
// ports, the devices on them with their disk and CD-ROM objects, the storage
// numbers the system hands out, and the volumes on the disks.
//
// Storage numbers follow the original platform: disk 0 is the station's own
// disk, and every object that arrives gets the next unused number of its
// type, so a device that comes back after a restart is a new disk (or
// CD-ROM) with a new number. Interface paths are lower case, as the host
// compares them after lower-casing a message's path, and each arrival gets
// paths of its own, so that the path of a removal never answers again.
//
// Thread-safe: the tree is read from the enumeration thread, commands come
// from worker threads, messages go to the GUI thread through the poster.
#pragma once

#include "platform/deviceio.h"
#include "platform/formatter.h"
#include "platform/preload.h"
#include "platform/sim/busdevice.h"
#include "platform/sim/eventposter.h"
#include "platform/sim/linedescription.h"
#include "platform/sim/volumeprobe.h"
#include "platform/usbtree.h"
#include "platform/volumes.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sim
{

// What the line hands to whoever builds a device.
struct DeviceContext {
    std::string folder;    // the device's own state folder (exists)
    std::string diskImage; // its disk image file (exists, of diskSize bytes)
    std::uint64_t diskSize = 0;
    bool realistic = false; // the timing profile
};

// Builds the device of a line entry. The options the line itself reads
// (disk, alignment, readonly, profile) are already taken out. Null, with the
// reason in *error, for an entry it cannot build (an unknown option, say).
using DeviceFactory =
    std::function<std::unique_ptr<BusDevice>(const LineDevice &, const DeviceContext &, std::string *error)>;

class SimLine
{
public:
    // Builds the line in `stateFolder` (created when missing): one folder per
    // device with its disk image (created sparse, or resized to the
    // described size) and the folder that stands for its mounted volume.
    static std::unique_ptr<SimLine> create(const LineDescription &line, const std::string &stateFolder,
                                           const DeviceFactory &factory, std::string *error);
    ~SimLine();

    void setPoster(EventPoster *poster);

    // Brings back every device whose return is due. The poster's wake-up
    // calls it; every query calls it too, so the line keeps time without an
    // event loop.
    void settle();

    // The USB tree.
    std::vector<std::string> hostControllers();
    bool rootHub(const std::string &controller, std::string *hubName);
    bool hubPorts(const std::string &hubName, std::vector<platform::UsbPort> *ports);
    std::vector<std::string> descendants(const std::string &deviceNode);
    std::vector<platform::StorageInterface> storageInterfaces();
    std::vector<std::string> interfacePaths(std::uint32_t kind);

    // Device I/O.
    std::uint32_t open(const std::string &devicePath, platform::NativeHandle *handle);
    std::uint32_t close(platform::NativeHandle handle);
    std::uint32_t passThrough(platform::NativeHandle handle, const platform::PassThroughRequest &request,
                              platform::PassThroughResult *result);
    std::uint32_t queryAdapter(platform::NativeHandle handle, platform::AdapterProperty *property);
    std::uint32_t queryStorageNumber(const std::string &path, platform::StorageNumber *number);
    // The device of the handle in its present arrival: its device node, and
    // the arrival count as the address.
    std::uint32_t queryUsbIdentity(platform::NativeHandle handle, platform::UsbDeviceIdentity *identity);

    // Volumes: the drive of a disk is the folder that stands for its mounted
    // file system.
    bool driveOfDisk(const std::string &devicePath, std::string *drive);
    bool volumeInfo(const std::string &drive, platform::VolumeInfo *info);

    // Formats the disk image behind a disk path: only the disk of an
    // enclosure of the line (never the station's disk 0 nor a stick), and
    // only while the device the request's identity names is behind it. The
    // old volume leaves, the new one arrives with an empty folder.
    int format(const platform::FormatRequest &request, std::string *output);

    // The preload step's volume of a disk path: the volume's folder while the
    // disk of that path is present with its volume; a read-only disk is
    // refused. The volume checks before each write that the disk has not
    // left or come back since, and its release unmounts it until the
    // device arrives again.
    platform::PreloadOpen openPreload(const std::string &devicePath, const platform::UsbDeviceIdentity &checked);

    // The device of a line entry, for tests and the demo program; null for
    // an unknown name.
    BusDevice *device(const std::string &name);
    // The names of the line's devices, in the line's order.
    std::vector<std::string> deviceNames() const;

private:
    struct Slot;
    struct Object;
    class Volume;
    struct Hub;
    SimLine();
    Slot *slotOfDisk(std::uint32_t number);
    static platform::UsbDeviceIdentity identityOf(const Slot &slot);
    const Object *objectOf(std::uint32_t type, std::uint32_t number, Slot **slot);
    void arrive(Slot &slot, const UsbIdentity &usb, const std::vector<LunIdentity> &units, bool notify);
    void depart(Slot &slot);
    void scheduleReturn(Slot &slot);
    void post(bool arrival, std::uint32_t kind, const std::string &path);
    bool volumePresent(const Slot &slot) const;
    std::string volumePath(const Slot &slot) const;

    std::mutex m_mutex;
    std::mutex m_formatMutex;
    EventPoster *m_poster = nullptr;
    std::string m_stateFolder;
    std::vector<Hub> m_hubs;
    std::vector<std::unique_ptr<Slot>> m_slots;
    std::uint32_t m_nextDisk = 1; // disk 0 is the station's own disk
    std::uint32_t m_nextCdrom = 0;
    struct Handle {
        std::uint32_t type;
        std::uint32_t number;
    };
    std::vector<std::pair<platform::NativeHandle, Handle>> m_handles;
    platform::NativeHandle m_nextHandle = 100;
};

} // namespace sim
