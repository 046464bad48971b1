// Device paths: the text by which the logic names disk N and CD-ROM N.
//
// Each backend has its own form; paths are only ever made by makeDevicePath
// and read back by parseDevicePath of the same backend.
#pragma once

#include <cstdint>
#include <string>

namespace platform
{

class DevicePaths
{
public:
    virtual ~DevicePaths() = default;

    // The path of device `number` of `deviceType` (kStorageDisk or
    // kStorageCdrom); an empty string for any other type.
    virtual std::string makeDevicePath(std::uint32_t deviceType, std::uint32_t number) const = 0;

    // Reads a path back: its type (kStorageDisk, kStorageCdrom, or
    // kStorageNone for a path of neither form) and its number (-1 for
    // kStorageNone).
    virtual int parseDevicePath(const std::string &path, std::uint32_t *deviceType) const = 0;
};

// The form of the original platform: "\\.\PHYSICALDRIVE<n>" and "\\.\CDROM<n>".
// The simulated line uses it, so that its paths read as an operator knows them.
class WindowsDevicePaths : public DevicePaths
{
public:
    std::string makeDevicePath(std::uint32_t deviceType, std::uint32_t number) const override;
    int parseDevicePath(const std::string &path, std::uint32_t *deviceType) const override;
};

} // namespace platform
