// The private half of SimLine: the records of hubs, devices and storage
// objects, and the names the storage stack gives them.
#pragma once

#include "platform/sim/simline.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace sim
{

using Clock = std::chrono::steady_clock;

namespace simline_detail
{

inline const char *const kDiskClass = "{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
inline const char *const kCdromClass = "{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
inline const char *const kVolumeClass = "{53f5630d-b6bf-11d0-94f2-00a0c91efb8b}";
inline const char *const kHubClass = "{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
inline const char *const kHostClass = "{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
inline const char *const kSystemDiskNode = "SCSI\\DISK&VEN_SIM&PROD_STATION_DISK\\4&0&0&000000";

inline std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

inline std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// An instance-ID part as the storage stack writes it: blanks become '_',
// characters that would split the ID are dropped.
inline std::string id_part(const std::string &s)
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
inline std::string interface_path(const std::string &node, const char *classGuid)
{
    std::string p = "\\\\?\\" + node + "#" + classGuid;
    std::replace(p.begin() + 4, p.end(), '\\', '#');
    return lower(p);
}

inline std::string serial_of(const std::string &name)
{
    std::uint32_t h = 2166136261u;
    for (char c : name)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    char buf[16];
    std::snprintf(buf, sizeof buf, "SIM%08X", h);
    return buf;
}

inline bool valid_mask(std::uint32_t m)
{
    return m <= 0xFFFF && (m & (m + 1)) == 0;
}

inline std::string system_disk_path()
{
    return interface_path(kSystemDiskNode, kDiskClass);
}

} // namespace simline_detail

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
    std::uint32_t arrivals = 0;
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
    bool released = false; // unmounted by the preload step until the next arrival
    // A device that loses data behind the file system's back: the copy of
    // this file (relative to the volume) comes out one byte short ("short")
    // or with its first byte inverted ("alter") whenever it is written.
    std::string volumeFault;
    std::string volumeFaultFile;
};

} // namespace sim
