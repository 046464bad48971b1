/*
 * Handles the volumes of the simulated disks: finds the folder that stands for a disk's mounted
 * drive, formats the disk's image, and opens the folder for the preload step. Formatting drops the
 * old volume, writes the image, empties the folder and then publishes the new volume. A preload
 * volume is bound to one arrival of its device and stops taking writes once that arrival is over.
 * Slot state is read and changed under m_mutex; m_formatMutex, taken before it, keeps formats
 * apart.
 */
#include "platform/sim/simline_p.h"

#include "common/log.h"
#include "platform/devicepaths.h"
#include "platform/errors.h"
#include "platform/foldervolume.h"
#include "platform/sim/imageformatter.h"

#ifdef _WIN32
#include "common/fileio.h"

#include <fstream>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include <filesystem>

namespace sim
{

using namespace simline_detail;
namespace fs = std::filesystem;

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
    // Trailing slashes are dropped to match the stored folder name, so "/line/a//" becomes
    // "/line/a"; a lone "/" is kept.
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

// Returns -1 when the request does not fit the target disk, -2 when the medium or the requested
// format is refused, and otherwise the result of format_image. The refusals come before anything
// is changed, so they leave the old volume in place.
int SimLine::format(const platform::FormatRequest &request, std::string *output)
{
    std::string sink;
    if (!output)
        output = &sink;
    output->clear();
    // Held to the end, because m_mutex is released while the image is written and a second format
    // could otherwise start in between.
    std::lock_guard<std::mutex> serial(m_formatMutex);
    std::uint32_t type = 0;
    const int n = platform::WindowsDevicePaths().parseDevicePath(request.devicePath, &type);
    Slot *slot = nullptr;
    std::string image;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Number 0 is the station's own disk and a negative one is a path that did not parse; both
        // end as an invalid device.
        if (n > 0 && type == platform::kStorageDisk)
            slot = slotOfDisk(static_cast<std::uint32_t>(n));
        if (!slot) {
            *output = "Invalid device " + request.devicePath + ": not a disk of the line.\n";
            return -1;
        }
        if (slot->desc.kind != LineDevice::kEnclosure) {
            *output = "Invalid device " + request.devicePath + ": not the disk of a bridge.\n";
            return -1;
        }
        if (request.usb.empty() || request.icUuid == platform::kIcUuidNotRead) {
            *output = "Invalid device " + request.devicePath + ": the request names no checked bridge.\n";
            return -1;
        }
        // The identity includes the arrivals count, so a bridge that has arrived again since it
        // was checked is refused although its path may be the same.
        if (request.usb != identityOf(*slot)) {
            *output = "Invalid device " + request.devicePath + ": it is behind " +
                      platform::describe(identityOf(*slot)) + ", not the checked bridge (" +
                      platform::describe(request.usb) + ").\n";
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
        // Cleared before the image is touched, so nobody reads the old label or file system during
        // the write. After a failed format the slot keeps this empty volume.
        slot->volume = ImageVolume();
        slot->released = false;
        image = slot->imagePath;
    }
    ImageVolume result;
    // Works on the copied path without m_mutex, so the rest of the line stays usable meanwhile.
    const int rc = format_image(image, {request.style, request.fileSystem, request.label}, &result, output);
    std::error_code ec;
    // The folder holds the volume's files, so it is emptied whatever the result, and before the
    // new volume is published.
    fs::remove_all(slot->volumeFolder, ec);
    fs::create_directories(slot->volumeFolder, ec);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (rc == 0) {
        slot->volume = result;
        // The device may have left during the write, so the arrival is announced only if the
        // volume is present now.
        if (volumePresent(*slot))
            post(true, platform::kNotifyVolume, volumePath(*slot));
    }
    return rc;
}

// The volume's folder on the station's file system, written through the
// folder volume; the slot's fault spoils a copy after it was flushed.
class SimLine::Volume : public platform::FolderVolume
{
public:
    Volume(SimLine &line, Slot &slot, std::uint32_t arrival)
        : FolderVolume(slot.volumeFolder), m_line(line), m_slot(slot), m_arrival(arrival)
    {
    }
    // Releases the volume if the caller did not. A volume that failed to open is skipped:
    // openPreload destroys it while holding m_mutex, which release() would lock a second time.
    ~Volume() override
    {
        if (!m_released && openError().empty())
            release();
    }

    std::string check() override
    {
        m_line.settle();
        std::lock_guard<std::mutex> lock(m_line.m_mutex);
        // Comparing the arrival also catches a device that left and came back, whose volume is no
        // longer the one opened here.
        if (m_slot.arrivals != m_arrival || !m_line.volumePresent(m_slot))
            return "the disk of " + root() + " has left";
        return {};
    }

    // A device that has left takes no more writes.
    std::string makeFolder(const std::string &relative) override
    {
        std::string error = check();
        return error.empty() ? FolderVolume::makeFolder(relative) : error;
    }

    std::string writeFile(const std::string &relative, const std::string &sourcePath) override
    {
        std::string error = check();
        if (error.empty())
            error = FolderVolume::writeFile(relative, sourcePath);
        // The fault strikes after a successful copy and is not reported, so the caller sees
        // success and can find the damage only by reading the file back.
        if (error.empty() && !m_slot.volumeFault.empty() && relative == m_slot.volumeFaultFile)
            error = spoil(relative);
        return error;
    }

    // Sets m_released first so that the destructor does not release again. The slot is marked only
    // if the arrival is still the same; otherwise a newly arrived volume would count as unmounted.
    std::string release() override
    {
        m_released = true;
        closeRoot();
        std::lock_guard<std::mutex> lock(m_line.m_mutex);
        if (m_slot.arrivals == m_arrival)
            m_slot.released = true;
        return {};
    }

private:
    // With "short", a 100-byte file becomes 99 bytes; with any other fault the first byte is
    // inverted, 0x41 becoming 0xBE. An empty file has nothing to spoil and gives an error.
    std::string spoil(const std::string &relative)
    {
        const std::string path = root() + "/" + relative;
#ifdef _WIN32
        // The copy was written by the folder volume, which follows no link.
        std::error_code ec;
        const fs::path file = fileio::path(path);
        const std::uintmax_t size = fs::file_size(file, ec);
        if (ec)
            return "the simulated fault cannot open " + path;
        bool ok = size > 0;
        if (m_slot.volumeFault == "short") {
            fs::resize_file(file, size - 1, ec);
            ok = ok && !ec;
        } else {
            std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
            char b = 0;
            // The seek returns to the byte just read and is also required between reading and
            // writing on one stream.
            ok = ok && f.get(b) && f.seekp(0) && f.put(static_cast<char>(~b)) && f.flush() && !f.fail();
        }
#else
        // O_NOFOLLOW makes the open fail if the file itself is a symbolic link, so the fault
        // cannot change a file elsewhere.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return "the simulated fault cannot open " + path;
        bool ok = true;
        const off_t size = ::lseek(fd, 0, SEEK_END);
        if (m_slot.volumeFault == "short") {
            ok = size > 0 && ::ftruncate(fd, size - 1) == 0;
        } else {
            unsigned char b = 0;
            ok = size > 0 && ::pread(fd, &b, 1, 0) == 1;
            b = static_cast<unsigned char>(~b);
            ok = ok && ::pwrite(fd, &b, 1, 0) == 1;
        }
        ::close(fd);
#endif
        return ok ? std::string() : "the simulated fault cannot change " + path;
    }

    SimLine &m_line;
    // References, not owners: the line and the slot must outlive the volume.
    Slot &m_slot;
    std::uint32_t m_arrival;
    bool m_released = false;
};

// A refusal leaves r.volume empty and gives the reason; noVolume is set just for a missing volume,
// so the caller can tell that case from the others.
platform::PreloadOpen SimLine::openPreload(const std::string &devicePath, const platform::UsbDeviceIdentity &checked)
{
    settle();
    platform::PreloadOpen r;
    std::uint32_t type = 0;
    const int n = platform::WindowsDevicePaths().parseDevicePath(devicePath, &type);
    std::lock_guard<std::mutex> lock(m_mutex);
    Slot *slot = n > 0 && type == platform::kStorageDisk ? slotOfDisk(static_cast<std::uint32_t>(n)) : nullptr;
    if (!slot) {
        r.reason = devicePath + " is not a disk of the line";
        return r;
    }
    if (checked.empty() || checked != identityOf(*slot)) {
        r.reason = devicePath + " is behind " + platform::describe(identityOf(*slot)) + ", not the checked bridge (" +
                   platform::describe(checked) + ")";
        return r;
    }
    if (!volumePresent(*slot)) {
        r.noVolume = true;
        r.reason = devicePath + " has no mounted volume";
        return r;
    }
    if (slot->readOnly) {
        r.reason = "the volume of " + devicePath + " is read-only";
        return r;
    }
    // The arrival is taken under the same lock as the identity check, so the volume is bound to
    // the very device that was checked.
    auto volume = std::make_unique<Volume>(*this, *slot, slot->arrivals);
    if (!volume->openError().empty()) {
        r.reason = volume->openError();
        return r;
    }
    r.volume = std::move(volume);
    return r;
}

} // namespace sim
