#include "platform/sim/simline_p.h"

#include "common/log.h"
#include "platform/devicepaths.h"
#include "platform/errors.h"
#include "platform/sim/imageformatter.h"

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
        if (slot->desc.kind != LineDevice::kEnclosure) {
            *output = "Invalid device " + request.devicePath + ": not the disk of a bridge.\n";
            return -1;
        }
        if (request.usb.empty() || request.icUuid == platform::kIcUuidNotRead) {
            *output = "Invalid device " + request.devicePath + ": the request names no checked bridge.\n";
            return -1;
        }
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
