/*
 * Turns a device type and number into path text and parses such text back, keeping no state
 * between calls.
 */
#include "platform/devicepaths.h"

#include "platform/deviceio.h"

#include <cstdio>
#include <cstdlib>

namespace platform
{

std::string WindowsDevicePaths::makeDevicePath(std::uint32_t deviceType, std::uint32_t number) const
{
    // The longest result, 17 characters of prefix plus 10 digits, fits without truncation.
    char buf[260];
    if (deviceType == kStorageDisk)
        std::snprintf(buf, sizeof buf, "\\\\.\\PHYSICALDRIVE%u", number);
    else if (deviceType == kStorageCdrom)
        std::snprintf(buf, sizeof buf, "\\\\.\\CDROM%u", number);
    else
        return {};
    return buf;
}

namespace
{

int number_after(const std::string &path, std::size_t at)
{
    // Digits as a decimal integer; no digits read as 0, the way the
    // standard conversion would fail, but never throw.
    const char *p = path.c_str() + at;
    char *end = nullptr;
    long v = std::strtol(p, &end, 10);
    // strtol leaves end equal to p when it converted nothing; -1 makes the caller report
    // kStorageNone.
    if (end == p || v < 0 || v > 0x7fffffff)
        return -1;
    return static_cast<int>(v);
}

} // namespace

int WindowsDevicePaths::parseDevicePath(const std::string &path, std::uint32_t *deviceType) const
{
    static const std::string disk = "PHYSICALDRIVE";
    static const std::string cdrom = "CDROM";
    std::uint32_t type = kStorageNone;
    int number = -1;
    // The name may match anywhere, case-sensitively: "\\.\PHYSICALDRIVE12" matches at 4, so digits
    // are read from 17, giving 12.
    if (auto at = path.find(disk); at != std::string::npos) {
        type = kStorageDisk;
        number = number_after(path, at + disk.size());
    } else if (auto at2 = path.find(cdrom); at2 != std::string::npos) {
        type = kStorageCdrom;
        number = number_after(path, at2 + cdrom.size());
    }
    // Keeps type and number consistent: "\\.\CDROM" without digits yields kStorageNone and -1, not
    // kStorageCdrom.
    if (number < 0)
        type = kStorageNone;
    if (deviceType)
        *deviceType = type;
    return number;
}

} // namespace platform
