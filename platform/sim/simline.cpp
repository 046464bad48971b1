/*
 * Builds the simulated line and moves its devices on and off the bus. create() turns the
 * description into hubs and slots, each slot with a folder, a disk image and a device from the
 * factory. arrive() gives a slot its disk and CD-ROM objects and announces them, depart()
 * withdraws them and plans the return, and settle() brings back the devices whose time has come.
 * m_mutex guards the slots' bus state and a slot's commandLock guards its device; where both are
 * needed, commandLock is taken first.
 */
#include "platform/sim/simline_p.h"

#include "common/log.h"
#include "platform/devicepaths.h"
#include "platform/errors.h"
#include "platform/sim/imageformatter.h"

#ifdef _WIN32
#include "common/fileio.h"

#include <windows.h>

#include <winioctl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <filesystem>
#include <thread>

namespace sim
{

using namespace simline_detail;
namespace fs = std::filesystem;

namespace
{

// A sparse file of `size` bytes at `path`; an existing one keeps what it
// holds. Empty on success, else why not.
std::string prepare_image(const std::string &path, std::uint64_t size)
{
#ifdef _WIN32
    // NTFS allocates the whole length of a file unless it is marked sparse.
    HANDLE h = ::CreateFileW(fileio::path(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // The file is opened without write sharing, so nobody else can open it for writing while it is
    // being sized.
    if (h == INVALID_HANDLE_VALUE)
        return "cannot open it (system error " + std::to_string(::GetLastError()) + ")";
    LARGE_INTEGER current;
    DWORD got = 0;
    bool ok = ::GetFileSizeEx(h, &current) != 0;
    // A file that already has the right size is not touched. The sparse mark must come before the
    // new end is set, or the extension would be allocated in full.
    if (ok && static_cast<std::uint64_t>(current.QuadPart) != size) {
        ::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &got, nullptr); // a hint only
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(size);
        ok = ::SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(h);
    }
    // Read before CloseHandle(), which may replace the last error.
    const DWORD code = ok ? 0 : ::GetLastError();
    ::CloseHandle(h);
    return ok ? std::string() : "cannot size it (system error " + std::to_string(code) + ")";
#else
    // There is no O_TRUNC, so an existing image keeps its contents.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {
    };
    // Stops at the first failing call. ftruncate() extends the file with a hole that reads as
    // zeros, or cuts off the tail of a larger image.
    if (fd < 0 || ::fstat(fd, &st) != 0 ||
        (static_cast<std::uint64_t>(st.st_size) != size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)) {
        // Saved at once, because close() may change errno.
        const int code = errno;
        if (fd >= 0)
            ::close(fd);
        return std::strerror(code);
    }
    ::close(fd);
    return {};
#endif
}

} // namespace

// Defined here rather than in the header, which only declares Slot and Hub; the containers need
// the complete types.
SimLine::SimLine() = default;
SimLine::~SimLine() = default;

// Failures inside are thrown as exceptions and become *error and a null result at the end. Folders
// and images made before the failure stay on disk.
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
        // Made absolute so that a later change of the working directory does not move the images
        // and volume folders.
        sim->m_stateFolder = fs::absolute(stateFolder).lexically_normal().string();

        // Only controllers use up a number: the first root hub's node ends in 0, the second's in
        // 1, wherever external hubs stand between them.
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
            // The factory gets this copy, with the place and name of the entry but only the
            // options the line does not read itself.
            LineDevice rest = d;
            rest.options.clear();
            std::string diskSize = "64M", alignment = "3", readOnly = "no", profile = line.profile;
            // For a repeated option the last value wins, and it is checked only once the loop is
            // done. volumefault is the exception, checked each time it appears.
            for (const auto &kv : d.options) {
                if (kv.first == "volumefault") {
                    // Splits at the first colon: "short:docs/a.txt" gives the kind "short" and the
                    // file "docs/a.txt". An empty file name is refused.
                    const auto colon = kv.second.find(':');
                    const std::string kind = kv.second.substr(0, colon);
                    if (colon == std::string::npos || colon + 1 == kv.second.size() ||
                        (kind != "short" && kind != "alter"))
                        throw std::runtime_error(where + "volumefault is short:<file> or alter:<file>");
                    slot->volumeFault = kind;
                    slot->volumeFaultFile = kv.second.substr(colon + 1);
                } else if (kv.first == "disk")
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
            // Base 0 accepts "0x3" and octal "03" as well as "3".
            unsigned long mask = std::strtoul(alignment.c_str(), &end, 0);
            // The empty text needs its own test, since strtoul() turns it into 0 with nothing left
            // over, which would pass as mask 0.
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
            // Derived from the name alone, so the device keeps its serial through restarts and
            // later runs.
            slot->serial = serial_of(d.name);

            const fs::path folder = fs::path(sim->m_stateFolder) / d.name;
            // Also creates the device's own folder, which must exist before the image can be made
            // in it.
            fs::create_directories(folder / "volume", ec);
            if (ec)
                throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
            slot->volumeFolder = (folder / "volume").string();
            slot->imagePath = (folder / "disk.img").string();
            // A sparse file of the described size; an existing image keeps
            // what it holds.
            if (std::string why = prepare_image(slot->imagePath, slot->diskSize); !why.empty())
                throw std::runtime_error("cannot prepare " + slot->imagePath + ": " + why);
            std::string probeLog;
            // A failed probe is only logged and does not stop the line from being built.
            if (!probe_image(slot->imagePath, &slot->volume, &probeLog))
                MP_LOG(LogLevel::Warning, "SimLine::create", "Probe of %s failed: %s",
                       slot->imagePath.c_str(), probeLog.c_str());

            // Filled in only now, because the factory may rely on the folder and the image being
            // there.
            DeviceContext ctx;
            ctx.folder = folder.string();
            ctx.diskImage = slot->imagePath;
            ctx.diskSize = slot->diskSize;
            ctx.realistic = slot->realistic;
            std::string why;
            // An empty factory counts as a device that cannot be built. A reason given by the
            // factory is used in the message, else a general one.
            slot->device = factory ? factory(rest, ctx, &why) : nullptr;
            if (!slot->device)
                throw std::runtime_error(where + (why.empty() ? "the device cannot be built" : why));
            sim->m_slots.push_back(std::move(slot));
        }
        // Devices on the bus at start are present without messages, as
        // the system lists what was attached before the program started.
        for (auto &s : sim->m_slots) {
            // This runs after all slots are built, so numbers are handed out in the order of the
            // description: with one disk each, the first device on the bus gets disk 1, the next
            // disk 2.
            if (s->device->onBus()) {
                sim->arrive(*s, s->device->usbIdentity(), s->device->units(), false);
            } else if (auto delay = s->device->returnDelay()) {
                // Only the time is noted, as there is no poster yet; setPoster() arms the wake-up.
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

// Null detaches the poster. Taking m_mutex lets an arrival that settle() is announcing finish with
// the old poster first.
void SimLine::setPoster(EventPoster *poster)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_poster = poster;
    for (auto &s : m_slots) {
        // A return already overdue is clamped to a wait of zero. The poster must not run the
        // callback within wakeAfter(), since settle() locks m_mutex, which is held here.
        if (s->returnAt && m_poster)
            m_poster->wakeAfter(std::max(Clock::duration(0), *s->returnAt - Clock::now()),
                                [this] { settle(); });
    }
}

// The slot keeps ownership; the pointer must not outlive the line.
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

// Without a poster the message is dropped, not kept for later.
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

// Four things must hold: the device is on the bus, its image has a volume, the volume was not
// released since the last arrival, and there is a disk object. A device showing only a CD-ROM has
// no volume.
bool SimLine::volumePresent(const Slot &slot) const
{
    if (!slot.present || !slot.volume.present || slot.released)
        return false;
    return std::any_of(slot.objects.begin(), slot.objects.end(),
                       [](const Object &o) { return o.type == platform::kStorageDisk; });
}

// Built from the first disk's node, so "USBSTOR\DISK&VEN_A\S1&2&0" appears in it as
// "usbstor#disk&ven_a#s1&2&0". The node contains the arrival count, which gives the volume a new
// path on each arrival too. Empty when there is no disk.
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

// Does not lock: settle() calls it with m_mutex held, and create() before anyone else knows the
// line. The identity and units are passed in so that the device need not be asked under m_mutex.
void SimLine::arrive(Slot &slot, const UsbIdentity &usb, const std::vector<LunIdentity> &units, bool notify)
{
    char node[64];
    // Pads both ids to four hex digits, so 0x5A becomes "005A".
    std::snprintf(node, sizeof node, "USB\\VID_%04X&PID_%04X\\", usb.vendorId, usb.productId);
    slot.node = node + slot.serial;
    slot.description = usb.description;
    slot.objects.clear();
    // Each arrival is a fresh instance, so that a removal message handled
    // late never names the objects of the device that came back.
    ++slot.arrivals;
    // Disks first, then CD-ROMs, as the system lists its device classes.
    for (std::uint32_t kind : {platform::kStorageDisk, platform::kStorageCdrom}) {
        // The index is the unit's place in the device's own list, not in the objects. With units
        // {CD-ROM, disk} the disk object comes first but has unit 1, the CD-ROM second with unit
        // 0.
        for (std::size_t i = 0; i < units.size(); ++i) {
            if (units[i].kind != kind)
                continue;
            Object o;
            o.type = kind;
            o.unit = i;
            o.number = kind == platform::kStorageDisk ? m_nextDisk++ : m_nextCdrom++;
            o.node = std::string("USBSTOR\\") + (kind == platform::kStorageDisk ? "DISK" : "CDROM") +
                     "&VEN_" + id_part(units[i].vendor) + "&PROD_" + id_part(units[i].product) + "&REV_" +
                     id_part(units[i].revision) + "\\" + slot.serial + "&" + std::to_string(slot.arrivals) +
                     "&" + std::to_string(i);
            o.interfacePath =
                interface_path(o.node, kind == platform::kStorageDisk ? kDiskClass : kCdromClass);
            slot.objects.push_back(o);
        }
    }
    // These flags must be set before volumePresent() is asked below, as it reads present and
    // released. Clearing returning lets settle() pick the slot again after its next departure.
    slot.present = true;
    slot.returning = false;
    slot.released = false; // a new arrival mounts the volume again
    if (!notify)
        return;
    // The disks are announced before the volume that lies on them; depart() goes the other way
    // round.
    for (const Object &o : slot.objects)
        post(true, o.type == platform::kStorageDisk ? platform::kNotifyDisk : platform::kNotifyCdrom,
             o.interfacePath);
    if (volumePresent(slot))
        post(true, platform::kNotifyVolume, volumePath(slot));
}

// Does nothing for a device already gone, so a second call posts no messages and leaves the
// planned return alone. It does not lock m_mutex, under which settle() reads the fields changed
// here.
void SimLine::depart(Slot &slot)
{
    // Called with the slot's command lock held, so the device is quiet.
    if (!slot.present)
        return;
    // The messages must go out before the objects are cleared, because their paths are taken from
    // the objects.
    if (volumePresent(slot))
        post(false, platform::kNotifyVolume, volumePath(slot));
    for (const Object &o : slot.objects)
        post(false, o.type == platform::kStorageDisk ? platform::kNotifyDisk : platform::kNotifyCdrom,
             o.interfacePath);
    slot.objects.clear();
    slot.present = false;
    scheduleReturn(slot);
}

// The time is kept in the slot as well as given to the poster, so settle() finds the device due
// even when no wake-up comes. Without a delay the old time is cleared and settle() leaves the
// device off the bus.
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

// Works in two steps: the due slots are picked under m_mutex, then brought back without it. The
// caller must hold neither m_mutex nor a commandLock, since both are taken here.
void SimLine::settle()
{
    std::vector<Slot *> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = Clock::now();
        for (auto &s : m_slots) {
            // Setting returning claims the slot, so a second settle() running meanwhile does not
            // bring the same device back twice.
            if (!s->present && !s->returning && s->returnAt && *s->returnAt <= now) {
                s->returnAt.reset();
                s->returning = true;
                due.push_back(s.get());
            }
        }
    }
    // comeBack() may take long, so it runs under the device's commandLock only and queries that
    // need m_mutex are not held up. m_mutex is taken just for the change of bus state; disk
    // numbers are therefore given in the order the devices finish.
    const auto bringBack = [this](Slot *s) {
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
            // Still off the bus: the claim is given up and a new return is planned, if the device
            // names a delay.
            s->returning = false;
            scheduleReturn(*s);
        }
    };
    // Devices due at once come up side by side, as the devices of a real
    // line do: each one's come-up (its boot and, with a state folder, the
    // save of its images) is its own, and one must not wait for another's.
    if (due.size() == 1) {
        // A single device is brought back on the caller's thread, which saves starting one.
        bringBack(due.front());
        return;
    }
    std::vector<std::thread> up;
    up.reserve(due.size());
    for (Slot *s : due)
        up.emplace_back(bringBack, s);
    // Waits for all of them, so on return each device picked here is either back or has had its
    // next return decided. With nothing due there is nothing to join.
    for (std::thread &t : up)
        t.join();
}

} // namespace sim
