/*
 * Translates between a storage number and a device node name, in both directions. makeDevicePath
 * builds the name from a type and a number. parseDevicePath strips the "/dev/" prefix and tries
 * the disk reading before the CD-ROM reading, so the type it reports follows from which parser
 * accepted the name. The functions work on text alone and never look at the device itself.
 */
#include "platform/linux/linuxpaths.h"

#include "platform/deviceio.h"

namespace lnx
{

std::string sd_disk_name(std::uint32_t index)
{
    // Bijective base 26, as the sd driver names its disks.
    std::string letters;
    // Widened to 64 bits so that adding 1 to the largest index cannot wrap to 0 and give a bare
    // "sd". Index 26 gives n = 27: first 'a' with n = 1 left, then 'a' again, so "sdaa".
    std::uint64_t n = std::uint64_t(index) + 1;
    while (n > 0) {
        --n;
        letters.insert(letters.begin(), char('a' + n % 26));
        n /= 26;
    }
    return "sd" + letters;
}

long sd_index_of(const std::string &name)
{
    // Six letters give at most 321272406 in n, which fits even a 32-bit long.
    if (name.size() < 3 || name.compare(0, 2, "sd") != 0 || name.size() > 2 + 6)
        return -1;
    long n = 0;
    for (std::size_t i = 2; i < name.size(); ++i) {
        const char c = name[i];
        if (c < 'a' || c > 'z')
            return -1;
        // Letters count from 1, not 0, so that "a" and "aa" differ: "sdaa" gives 1, then 27, and
        // the final minus one makes it 26.
        n = n * 26 + (c - 'a' + 1);
    }
    return n - 1 > 0x7fffffffL ? -1 : n - 1;
}

long sr_number_of(const std::string &name)
{
    if (name.size() < 3 || name.size() > 2 + 9 || name.compare(0, 2, "sr") != 0)
        return -1;
    long n = 0;
    for (std::size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        n = n * 10 + (name[i] - '0');
    }
    if (name.size() > 3 && name[2] == '0')
        return -1; // the kernel never writes a leading zero
    return n > 0x7fffffffL ? -1 : n;
}

std::string LinuxDevicePaths::makeDevicePath(std::uint32_t deviceType, std::uint32_t number) const
{
    if (deviceType == platform::kStorageDisk)
        return "/dev/" + sd_disk_name(number);
    if (deviceType == platform::kStorageCdrom)
        return "/dev/sr" + std::to_string(number);
    return {};
}

int LinuxDevicePaths::parseDevicePath(const std::string &path, std::uint32_t *deviceType) const
{
    std::uint32_t type = platform::kStorageNone;
    long number = -1;
    static const std::string dev = "/dev/";
    if (path.compare(0, dev.size(), dev) == 0) {
        const std::string name = path.substr(dev.size());
        if ((number = sd_index_of(name)) >= 0)
            type = platform::kStorageDisk;
        else if ((number = sr_number_of(name)) >= 0)
            type = platform::kStorageCdrom;
    }
    if (deviceType)
        *deviceType = type;
    return type == platform::kStorageNone ? -1 : int(number);
}

} // namespace lnx
