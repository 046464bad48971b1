#include "platform/sim/simline.h"

#include "common/log.h"
#include "platform/devicepaths.h"
#include "platform/errors.h"
#include "platform/sim/imageformatter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace sim
{

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace
{

const char *const kDiskClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const char *const kCdromClass = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const char *const kVolumeClass = "{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
const char *const kHubClass = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const char *const kHostClass = "{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const char *const kSystemDiskNode = "SCSI\\DISK&VEN_SIM&PROD_STATION_DISK\\4&0&0&000000";

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// An instance-ID part as the storage stack writes it: blanks become '_',
// characters that would split the ID are dropped.
std::string id_part(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (c == ' ')
            out.push_back('_');
        else if (std::isprint(static_cast<unsigned char>(c)) && c != '\\' && c != '#' && c != '&')
            out.push_back(c);
    }
    return upper(out);
}

// The interface path of a device node: "\\?\" + node with '\' as '#' + class.
std::string interface_path(const std::string &node, const char *classGuid)
{
    std::string p = "\\\\?\\" + node + "#" + classGuid;
    std::replace(p.begin() + 4, p.end(), '\\', '#');
    return lower(p);
}

std::string serial_of(const std::string &name)
{
    std::uint32_t h = 2166136261u;
    for (char c : name)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    char buf[16];
    std::snprintf(buf, sizeof buf, "SIM%08X", h);
    return buf;
}

bool valid_mask(std::uint32_t m)
{
    return m <= 0xFFFF && (m & (m + 1)) == 0;
}

std::string system_disk_path()
{
    return interface_path(kSystemDiskNode, kDiskClass);
}

} // namespace

struct SimLine::Hub {
    LineHub desc;
    std::string hubName;
    std::string node;
};

struct SimLine::Object {
    std::uint32_t type = 0;
    std::uint32_t number = 0;
    std::size_t unit = 0;
    std::string node;
    std::string interfacePath;
};

struct SimLine::Slot {
    LineDevice desc;
    std::unique_ptr<BusDevice> device;
    std::mutex commandLock;
    bool present = false;
    bool returning = false;
    std::optional<Clock::time_point> returnAt;
    std::string serial;
    std::string node;
    std::string description;
    std::vector<Object> objects;
    std::string imagePath;
    std::uint64_t diskSize = 0;
    bool readOnly = false;
    bool realistic = false;
    std::uint32_t alignmentMask = 3;
    ImageVolume volume;
    std::string volumeFolder;
};

SimLine::SimLine() = default;
SimLine::~SimLine() = default;

std::unique_ptr<SimLine> SimLine::create(const LineDescription &line, const std::string &stateFolder,
                                         const DeviceFactory &factory, std::string *error)
{
    std::unique_ptr<SimLine> sim(new SimLine);
    std::string err;
    try {
        std::error_code ec;
        fs::create_directories(stateFolder, ec);
        if (ec)
            throw std::runtime_error("cannot create " + stateFolder + ": " + ec.message());
        sim->m_stateFolder = fs::absolute(stateFolder).lexically_normal().string();

        int controller = 0;
        for (const LineHub &h : line.hubs) {
            Hub hub;
            hub.desc = h;
            hub.hubName = "USB#HUB#" + upper(h.name) + "#" + kHubClass;
            hub.node =
                h.root ? "USB\\ROOT_HUB30\\" + std::to_string(controller++) : "USB\\HUB\\" + upper(h.name);
            sim->m_hubs.push_back(hub);
        }

        for (const LineDevice &d : line.devices) {
            auto slot = std::make_unique<Slot>();
            const std::string where = "line " + std::to_string(d.lineNumber) + ": ";
            LineDevice rest = d;
            rest.options.clear();
            std::string diskSize = "64M", alignment = "3", readOnly = "no", profile = line.profile;
            for (const auto &kv : d.options) {
                if (kv.first == "disk")
                    diskSize = kv.second;
                else if (kv.first == "alignment")
                    alignment = kv.second;
                else if (kv.first == "readonly")
                    readOnly = kv.second;
                else if (kv.first == "profile")
                    profile = kv.second;
                else
                    rest.options.push_back(kv);
            }
            if (!parse_size(diskSize, &slot->diskSize))
                throw std::runtime_error(where + "bad disk size '" + diskSize + "'");
            char *end = nullptr;
            unsigned long mask = std::strtoul(alignment.c_str(), &end, 0);
            if (alignment.empty() || *end || !valid_mask(static_cast<std::uint32_t>(mask)))
                throw std::runtime_error(where + "alignment must be 0, 1, 3, 7, ... (got '" + alignment +
                                         "')");
            slot->alignmentMask = static_cast<std::uint32_t>(mask);
            if (readOnly != "yes" && readOnly != "no")
                throw std::runtime_error(where + "readonly is yes or no");
            slot->readOnly = readOnly == "yes";
            if (profile != "fast" && profile != "realistic")
                throw std::runtime_error(where + "profile is fast or realistic");
            slot->realistic = profile == "realistic";
            slot->desc = d;
            slot->serial = serial_of(d.name);

            const fs::path folder = fs::path(sim->m_stateFolder) / d.name;
            fs::create_directories(folder / "volume", ec);
            if (ec)
                throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
            slot->volumeFolder = (folder / "volume").string();
            slot->imagePath = (folder / "disk.img").string();
            // A sparse file of the described size; an existing image keeps
            // what it holds.
            int fd = ::open(slot->imagePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            struct stat st {
            };
            if (fd < 0 || ::fstat(fd, &st) != 0 ||
                (static_cast<std::uint64_t>(st.st_size) != slot->diskSize &&
                 ::ftruncate(fd, static_cast<off_t>(slot->diskSize)) != 0)) {
                if (fd >= 0)
                    ::close(fd);
                throw std::runtime_error("cannot prepare " + slot->imagePath + ": " + std::strerror(errno));
            }
            ::close(fd);
            std::string probeLog;
            if (!probe_image(slot->imagePath, &slot->volume, &probeLog))
                MP_LOG(LogLevel::Warning, "SimLine::create", "Probe of %s failed: %s",
                       slot->imagePath.c_str(), probeLog.c_str());

            DeviceContext ctx;
            ctx.folder = folder.string();
            ctx.diskImage = slot->imagePath;
            ctx.diskSize = slot->diskSize;
            ctx.realistic = slot->realistic;
            std::string why;
            slot->device = factory ? factory(rest, ctx, &why) : nullptr;
            if (!slot->device)
                throw std::runtime_error(where + (why.empty() ? "the device cannot be built" : why));
            sim->m_slots.push_back(std::move(slot));
        }
        // Devices on the bus at start are present without messages, as
        // the system lists what was attached before the program started.
        for (auto &s : sim->m_slots) {
            if (s->device->onBus()) {
                sim->arrive(*s, s->device->usbIdentity(), s->device->units(), false);
            } else if (auto delay = s->device->returnDelay()) {
                s->returnAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(*delay);
            }
        }
    } catch (const std::exception &e) {
        if (error)
            *error = e.what();
        return nullptr;
    }
    return sim;
}

void SimLine::setPoster(EventPoster *poster)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_poster = poster;
    for (auto &s : m_slots) {
        if (s->returnAt && m_poster)
            m_poster->wakeAfter(std::max(Clock::duration(0), *s->returnAt - Clock::now()),
                                [this] { settle(); });
    }
}

BusDevice *SimLine::device(const std::string &name)
{
    for (auto &s : m_slots) {
        if (s->desc.name == name)
            return s->device.get();
    }
    return nullptr;
}

std::vector<std::string> SimLine::deviceNames() const
{
    std::vector<std::string> names;
    for (const auto &s : m_slots)
        names.push_back(s->desc.name);
    return names;
}

void SimLine::post(bool arrival, std::uint32_t kind, const std::string &path)
{
    if (!m_poster)
        return;
    platform::DeviceChange c;
    c.arrival = arrival;
    c.kind = kind;
    c.interfacePath = path;
    m_poster->post(c);
}

bool SimLine::volumePresent(const Slot &slot) const
{
    if (!slot.present || !slot.volume.present)
        return false;
    return std::any_of(slot.objects.begin(), slot.objects.end(),
                       [](const Object &o) { return o.type == platform::kStorageDisk; });
}

std::string SimLine::volumePath(const Slot &slot) const
{
    for (const Object &o : slot.objects) {
        if (o.type == platform::kStorageDisk) {
            std::string node = o.node;
            std::replace(node.begin(), node.end(), '\\', '#');
            return lower("\\\\?\\STORAGE#Volume#_??_" + node + "#" + kDiskClass + "#" + kVolumeClass);
        }
    }
    return {};
}

void SimLine::arrive(Slot &slot, const UsbIdentity &usb, const std::vector<LunIdentity> &units, bool notify)
{
    char node[64];
    std::snprintf(node, sizeof node, "USB\\VID_%04X&PID_%04X\\", usb.vendorId, usb.productId);
    slot.node = node + slot.serial;
    slot.description = usb.description;
    slot.objects.clear();
    // Disks first, then CD-ROMs, as the system lists its device classes.
    for (std::uint32_t kind : {platform::kStorageDisk, platform::kStorageCdrom}) {
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (units[i].kind != kind)
                continue;
            Object o;
            o.type = kind;
            o.unit = i;
            o.number = kind == platform::kStorageDisk ? m_nextDisk++ : m_nextCdrom++;
            o.node = std::string("USBSTOR\\") + (kind == platform::kStorageDisk ? "DISK" : "CDROM") +
                     "&VEN_" + id_part(units[i].vendor) + "&PROD_" + id_part(units[i].product) + "&REV_" +
                     id_part(units[i].revision) + "\\" + slot.serial + "&" + std::to_string(i);
            o.interfacePath =
                interface_path(o.node, kind == platform::kStorageDisk ? kDiskClass : kCdromClass);
            slot.objects.push_back(o);
        }
    }
    slot.present = true;
    slot.returning = false;
    if (!notify)
        return;
    for (const Object &o : slot.objects)
        post(true, o.type == platform::kStorageDisk ? platform::kNotifyDisk : platform::kNotifyCdrom,
             o.interfacePath);
    if (volumePresent(slot))
        post(true, platform::kNotifyVolume, volumePath(slot));
}

void SimLine::depart(Slot &slot)
{
    // Called with the slot's command lock held, so the device is quiet.
    if (!slot.present)
        return;
    if (volumePresent(slot))
        post(false, platform::kNotifyVolume, volumePath(slot));
    for (const Object &o : slot.objects)
        post(false, o.type == platform::kStorageDisk ? platform::kNotifyDisk : platform::kNotifyCdrom,
             o.interfacePath);
    slot.objects.clear();
    slot.present = false;
    scheduleReturn(slot);
}

void SimLine::scheduleReturn(Slot &slot)
{
    if (auto delay = slot.device->returnDelay()) {
        slot.returnAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(*delay);
        if (m_poster)
            m_poster->wakeAfter(*delay, [this] { settle(); });
    } else {
        slot.returnAt.reset();
    }
}

void SimLine::settle()
{
    std::vector<Slot *> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = Clock::now();
        for (auto &s : m_slots) {
            if (!s->present && !s->returning && s->returnAt && *s->returnAt <= now) {
                s->returnAt.reset();
                s->returning = true;
                due.push_back(s.get());
            }
        }
    }
    for (Slot *s : due) {
        std::lock_guard<std::mutex> command(s->commandLock);
        s->device->comeBack();
        const bool on = s->device->onBus();
        UsbIdentity usb;
        std::vector<LunIdentity> units;
        if (on) {
            usb = s->device->usbIdentity();
            units = s->device->units();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (on) {
            arrive(*s, usb, units, true);
        } else {
            s->returning = false;
            scheduleReturn(*s);
        }
    }
}

// ---- USB tree ------------------------------------------------------------

std::vector<std::string> SimLine::hostControllers()
{
    settle();
    std::vector<std::string> out;
    int index = 0;
    for (const Hub &h : m_hubs) {
        if (h.desc.root)
            out.push_back(
                lower(std::string("\\\\?\\PCI#SIM_USB_HOST#") + std::to_string(index++) + "#" + kHostClass));
    }
    return out;
}

bool SimLine::rootHub(const std::string &controller, std::string *hubName)
{
    int index = 0;
    for (const Hub &h : m_hubs) {
        if (!h.desc.root)
            continue;
        if (lower(std::string("\\\\?\\PCI#SIM_USB_HOST#") + std::to_string(index++) + "#" + kHostClass) ==
            controller) {
            *hubName = h.hubName;
            return true;
        }
    }
    return false;
}

bool SimLine::hubPorts(const std::string &hubName, std::vector<platform::UsbPort> *ports)
{
    settle();
    const Hub *hub = nullptr;
    for (const Hub &h : m_hubs) {
        if (h.hubName == hubName)
            hub = &h;
    }
    if (!hub)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    ports->clear();
    for (std::uint32_t i = 1; i <= hub->desc.ports; ++i) {
        platform::UsbPort p;
        p.index = i;
        for (const Hub &h : m_hubs) {
            if (!h.desc.root && h.desc.parent == hub->desc.name && h.desc.parentPort == i) {
                p.connection = platform::kDeviceConnected;
                p.isHub = true;
                p.hubName = h.hubName;
                p.deviceNode = h.node;
                p.description = "Generic USB Hub";
            }
        }
        for (const auto &s : m_slots) {
            if (s->desc.hub == hub->desc.name && s->desc.port == i && s->present) {
                p.connection = platform::kDeviceConnected;
                p.deviceNode = s->node;
                p.description = s->description;
            }
        }
        ports->push_back(p);
    }
    return true;
}

std::vector<std::string> SimLine::descendants(const std::string &deviceNode)
{
    settle();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> out;
    for (const auto &s : m_slots) {
        if (s->present && s->node == deviceNode) {
            for (const Object &o : s->objects)
                out.push_back(o.node);
        }
    }
    return out;
}

std::vector<platform::StorageInterface> SimLine::storageInterfaces()
{
    settle();
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<platform::StorageInterface> out;
    out.push_back({kSystemDiskNode, platform::kStorageDisk, system_disk_path()});
    for (const auto &s : m_slots) {
        for (const Object &o : s->objects)
            out.push_back({o.node, o.type, o.interfacePath});
    }
    return out;
}

std::vector<std::string> SimLine::interfacePaths(std::uint32_t kind)
{
    std::vector<std::string> out;
    for (const auto &i : storageInterfaces()) {
        if (i.kind == kind)
            out.push_back(i.interfacePath);
    }
    return out;
}

// ---- device I/O ----------------------------------------------------------

const SimLine::Object *SimLine::objectOf(std::uint32_t type, std::uint32_t number, Slot **slot)
{
    for (auto &s : m_slots) {
        for (const Object &o : s->objects) {
            if (o.type == type && o.number == number) {
                if (slot)
                    *slot = s.get();
                return &o;
            }
        }
    }
    return nullptr;
}

SimLine::Slot *SimLine::slotOfDisk(std::uint32_t number)
{
    Slot *slot = nullptr;
    return objectOf(platform::kStorageDisk, number, &slot) ? slot : nullptr;
}

std::uint32_t SimLine::open(const std::string &devicePath, platform::NativeHandle *handle)
{
    settle();
    *handle = platform::kInvalidHandle;
    std::uint32_t type = 0;
    const int number = platform::WindowsDevicePaths().parseDevicePath(devicePath, &type);
    if (number < 0)
        return platform::kErrorFileNotFound;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (type == platform::kStorageDisk && number == 0)
        return platform::kErrorAccessDenied; // the station's own disk is not the tool's
    if (!objectOf(type, static_cast<std::uint32_t>(number), nullptr))
        return platform::kErrorFileNotFound;
    *handle = m_nextHandle++;
    m_handles.push_back({*handle, {type, static_cast<std::uint32_t>(number)}});
    return 0;
}

std::uint32_t SimLine::close(platform::NativeHandle handle)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it =
        std::find_if(m_handles.begin(), m_handles.end(), [&](const auto &h) { return h.first == handle; });
    if (it == m_handles.end())
        return platform::kErrorInvalidHandle;
    m_handles.erase(it);
    return 0;
}

std::uint32_t SimLine::queryAdapter(platform::NativeHandle handle, platform::AdapterProperty *property)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it =
        std::find_if(m_handles.begin(), m_handles.end(), [&](const auto &h) { return h.first == handle; });
    if (it == m_handles.end())
        return platform::kErrorInvalidHandle;
    Slot *slot = nullptr;
    if (!objectOf(it->second.type, it->second.number, &slot))
        return platform::kErrorDeviceNotConnected;
    property->alignmentMask = slot->alignmentMask;
    property->srbType = 0;
    return 0;
}

std::uint32_t SimLine::passThrough(platform::NativeHandle handle, const platform::PassThroughRequest &request,
                                   platform::PassThroughResult *result)
{
    *result = platform::PassThroughResult();
    Slot *slot = nullptr;
    Handle target{};
    std::uint32_t mask = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find_if(m_handles.begin(), m_handles.end(),
                               [&](const auto &h) { return h.first == handle; });
        if (it == m_handles.end())
            return result->systemError = platform::kErrorInvalidHandle;
        target = it->second;
        if (!objectOf(target.type, target.number, &slot))
            return result->systemError = platform::kErrorDeviceNotConnected;
        mask = slot->alignmentMask;
    }
    if (!request.cdb || request.cdbLength < 6 || request.cdbLength > platform::kMaxCdbLength ||
        (request.length > 0 && !request.data) || request.direction > platform::kDataIn ||
        request.timeoutSeconds == 0)
        return result->systemError = platform::kErrorInvalidParameter;
    // The direct form hands the caller's buffer to the adapter, which
    // refuses one that is not aligned as it reported.
    if (request.direct && request.length > 0 && (reinterpret_cast<std::uintptr_t>(request.data) & mask) != 0)
        return result->systemError = platform::kErrorInvalidParameter;

    std::lock_guard<std::mutex> command(slot->commandLock);
    std::size_t unit = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Slot *now = nullptr;
        const Object *o = objectOf(target.type, target.number, &now);
        if (!o || now != slot)
            return result->systemError = platform::kErrorDeviceNotConnected;
        unit = o->unit;
    }
    CommandOutcome out = slot->device->execute(unit, request.cdb, request.cdbLength, request.data,
                                               request.length, request.direction);
    const bool timedOut = out.duration > std::chrono::seconds(request.timeoutSeconds);
    if (slot->realistic && out.duration.count() > 0)
        std::this_thread::sleep_for(
            std::min<std::chrono::nanoseconds>(out.duration, std::chrono::seconds(request.timeoutSeconds)));
    const bool left = !slot->device->onBus();
    if (left) {
        std::lock_guard<std::mutex> lock(m_mutex);
        depart(*slot);
    }
    if (timedOut)
        return result->systemError = platform::kErrorSemTimeout;
    switch (out.transport) {
    case Transport::kDone:
        result->scsiStatus = out.status;
        if (!out.sense.empty())
            std::memcpy(result->sense, out.sense.data(), std::min(out.sense.size(), platform::kSenseLength));
        return 0;
    case Transport::kTransientGeneral:
        return result->systemError = platform::kErrorGenFailure;
    case Transport::kTransientIo:
        return result->systemError = platform::kErrorIoDevice;
    case Transport::kGone:
        break;
    }
    return result->systemError = platform::kErrorDeviceNotConnected;
}

std::uint32_t SimLine::queryStorageNumber(const std::string &path, platform::StorageNumber *number)
{
    settle();
    *number = platform::StorageNumber();
    const std::string key = lower(path);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (key == system_disk_path()) {
        number->deviceType = platform::kStorageDisk;
        return 0;
    }
    std::uint32_t type = 0;
    const int n = platform::WindowsDevicePaths().parseDevicePath(path, &type);
    if (n >= 0 && path.rfind("\\\\.\\", 0) == 0) {
        if (type == platform::kStorageDisk && n == 0) {
            number->deviceType = type;
            return 0;
        }
        if (!objectOf(type, static_cast<std::uint32_t>(n), nullptr))
            return platform::kErrorFileNotFound;
        number->deviceType = type;
        number->deviceNumber = static_cast<std::uint32_t>(n);
        return 0;
    }
    for (const auto &s : m_slots) {
        for (const Object &o : s->objects) {
            if (o.interfacePath == key) {
                number->deviceType = o.type;
                number->deviceNumber = o.number;
                return 0;
            }
        }
        if (volumePresent(*s) && volumePath(*s) == key) {
            Slot *slot = s.get();
            for (const Object &o : slot->objects) {
                if (o.type == platform::kStorageDisk) {
                    number->deviceType = o.type;
                    number->deviceNumber = o.number;
                    number->partitionNumber = 1;
                    return 0;
                }
            }
        }
    }
    return platform::kErrorFileNotFound;
}

// ---- volumes and formatting ---------------------------------------------

bool SimLine::driveOfDisk(const std::string &devicePath, std::string *drive)
{
    settle();
    drive->clear();
    std::uint32_t type = 0;
    const int n = platform::WindowsDevicePaths().parseDevicePath(devicePath, &type);
    if (n < 0 || type != platform::kStorageDisk)
        return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot *slot = slotOfDisk(static_cast<std::uint32_t>(n));
    if (!slot || !volumePresent(*slot))
        return false;
    *drive = slot->volumeFolder;
    return true;
}

bool SimLine::volumeInfo(const std::string &drive, platform::VolumeInfo *info)
{
    settle();
    *info = platform::VolumeInfo();
    std::string want = drive;
    while (want.size() > 1 && want.back() == '/')
        want.pop_back();
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto &s : m_slots) {
        if (s->volumeFolder == want && volumePresent(*s)) {
            info->haveInfo = true;
            info->label = s->volume.label;
            info->fileSystem = s->volume.fileSystem;
            info->readOnly = s->readOnly;
            info->partitionStyle = s->volume.partitionStyle;
            return true;
        }
    }
    return false;
}

int SimLine::format(const platform::FormatRequest &request, std::string *output)
{
    std::string sink;
    if (!output)
        output = &sink;
    output->clear();
    std::lock_guard<std::mutex> serial(m_formatMutex);
    std::uint32_t type = 0;
    const int n = platform::WindowsDevicePaths().parseDevicePath(request.devicePath, &type);
    Slot *slot = nullptr;
    std::string image;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (n > 0 && type == platform::kStorageDisk)
            slot = slotOfDisk(static_cast<std::uint32_t>(n));
        if (!slot) {
            *output = "Invalid device " + request.devicePath + ": not a disk of the line.\n";
            return -1;
        }
        if (slot->readOnly) {
            *output = "The media is write protected.\n";
            return -2;
        }
        if (std::string why =
                check_image_format({request.style, request.fileSystem, request.label}, slot->diskSize);
            !why.empty()) {
            *output = "refused: " + why + "\n";
            return -2;
        }
        // The old volume goes away before the disk is cleaned.
        if (volumePresent(*slot))
            post(false, platform::kNotifyVolume, volumePath(*slot));
        slot->volume = ImageVolume();
        image = slot->imagePath;
    }
    ImageVolume result;
    const int rc = format_image(image, {request.style, request.fileSystem, request.label}, &result, output);
    std::error_code ec;
    fs::remove_all(slot->volumeFolder, ec);
    fs::create_directories(slot->volumeFolder, ec);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (rc == 0) {
        slot->volume = result;
        if (volumePresent(*slot))
            post(true, platform::kNotifyVolume, volumePath(*slot));
    }
    return rc;
}

} // namespace sim
