// Formatting a bridge's disk: clean it, write a partition table of a style,
// one primary partition over the disk, quick-format it, make the new volume
// reachable and label it.
#pragma once

#include "platform/deviceio.h"

#include <cstdint>
#include <string>
#include <utility>

namespace platform
{

constexpr std::uint32_t kIcUuidNotRead = 0xFFFFFFFFu;

struct FormatRequest {
    FormatRequest(std::string path = {}, std::string partitionStyle = {}, std::string fs = {},
                  std::string volumeLabel = {}, UsbDeviceIdentity checkedUsb = {},
                  std::uint32_t checkedIcUuid = kIcUuidNotRead)
        : devicePath(std::move(path)), style(std::move(partitionStyle)), fileSystem(std::move(fs)),
          label(std::move(volumeLabel)), usb(std::move(checkedUsb)), icUuid(checkedIcUuid)
    {
    }
    std::string devicePath; // the disk path of the bridge's record
    std::string style;      // "GPT" or "MBR"
    std::string fileSystem; // "exFAT" or "NTFS"
    std::string label;      // volume label; empty for none
    // The bridge whose identity the caller checked: the USB device its
    // handle was open on while the IC UUID was read, and that IC UUID. The
    // backend formats the disk only while that very USB device is behind it.
    UsbDeviceIdentity usb;
    std::uint32_t icUuid = kIcUuidNotRead;
};

class DiskFormatter
{
public:
    virtual ~DiskFormatter() = default;

    // Runs the whole sequence. Returns 0 when every stage succeeded and the
    // result was read back, -1 when the disk is not one the backend may
    // format (unknown, a system disk, mounted, in use, not the checked
    // bridge's, or the request carries no checked identity), -2 when a stage
    // failed or the read-back differs. `output` receives the tools' output,
    // for the log, on every path.
    virtual int format(const FormatRequest &request, std::string *output) = 0;
};

} // namespace platform
