// A small scripted double of the platform seam for tests of what sits on it.
//
// Device I/O answers through a responder (success with zero data unless a
// test sets one) and records every request; the tree, volumes, notifications
// and formatter hold plain data that a test fills in.
#pragma once

#include "platform/platform.h"

#include <functional>
#include <map>
#include <set>
#include <vector>

namespace fake
{

struct SentCommand {
    std::vector<std::uint8_t> cdb;
    std::uint32_t length = 0;
    std::uint8_t direction = 0;
    bool direct = false;
    std::uintptr_t dataAddress = 0;
    std::vector<std::uint8_t> dataOut; // what the host sent (data-out only)
};

class FakeDeviceIo : public platform::DeviceIo
{
public:
    using Responder =
        std::function<std::uint32_t(const platform::PassThroughRequest &, platform::PassThroughResult *)>;

    std::set<std::string> present; // paths that open
    std::map<std::string, platform::StorageNumber> numbers;
    platform::AdapterProperty adapter{};
    Responder responder; // null: success, no data
    std::vector<SentCommand> sent;
    int adapterQueries = 0;
    std::set<platform::NativeHandle> open_handles;
    platform::NativeHandle nextHandle = 3; // what the next open hands out

    std::uint32_t open(const std::string &devicePath, platform::NativeHandle *handle) override;
    std::uint32_t close(platform::NativeHandle handle) override;
    std::uint32_t passThrough(platform::NativeHandle handle, const platform::PassThroughRequest &request,
                              platform::PassThroughResult *result) override;
    std::uint32_t queryAdapter(platform::NativeHandle handle, platform::AdapterProperty *property) override;
    std::uint32_t queryStorageNumber(const std::string &path, platform::StorageNumber *number) override;
};

class FakeUsbTree : public platform::UsbTree
{
public:
    std::vector<std::string> controllers;
    std::map<std::string, std::string> rootHubs;                // controller -> hub
    std::map<std::string, std::vector<platform::UsbPort>> hubs; // hub -> ports
    std::map<std::string, std::vector<std::string>> children;   // node -> descendants
    std::vector<platform::StorageInterface> interfaces;

    std::vector<std::string> hostControllers() override { return controllers; }
    bool rootHub(const std::string &controller, std::string *hubName) override;
    bool hubPorts(const std::string &hubName, std::vector<platform::UsbPort> *ports) override;
    std::vector<std::string> descendants(const std::string &deviceNode) override;
    std::vector<platform::StorageInterface> storageInterfaces() override { return interfaces; }
    std::vector<std::string> interfacePaths(std::uint32_t kind) override;
};

class FakeVolumes : public platform::Volumes
{
public:
    std::map<std::string, std::string> drives;         // device path -> drive
    std::map<std::string, platform::VolumeInfo> infos; // drive -> info
    bool driveOfDisk(const std::string &devicePath, std::string *drive) override;
    bool volumeInfo(const std::string &drive, platform::VolumeInfo *info) override;
};

class FakeNotifications : public platform::Notifications
{
public:
    Sink sink;
    std::uint32_t started = 0;
    void setSink(Sink s) override { sink = std::move(s); }
    bool start(std::uint32_t kinds, std::uint32_t *) override
    {
        started |= kinds;
        return true;
    }
    bool stop(std::uint32_t kinds, std::uint32_t *) override
    {
        started &= ~kinds;
        return true;
    }
    // Delivers a message as the system would (the caller is the GUI thread).
    void deliver(const platform::DeviceChange &change)
    {
        if (sink && (started & change.kind))
            sink(change);
    }
};

class FakeFormatter : public platform::DiskFormatter
{
public:
    std::vector<platform::FormatRequest> requests;
    int result = 0;
    int format(const platform::FormatRequest &request, std::string *output) override;
};

class FakeSystem : public platform::SystemServices
{
public:
    std::vector<std::string> lines; // what reached the debugger channel
    void debugOutput(const char *line, std::size_t length) override { lines.emplace_back(line, length); }
};

class FakeBackend : public platform::Backend
{
public:
    FakeDeviceIo io;
    platform::WindowsDevicePaths devicePaths;
    FakeUsbTree tree;
    FakeVolumes vols;
    FakeNotifications notes;
    FakeFormatter fmt;
    FakeSystem sys;

    const char *name() const override { return "fake"; }
    platform::DeviceIo &deviceIo() override { return io; }
    const platform::DevicePaths &paths() const override { return devicePaths; }
    platform::UsbTree &usbTree() override { return tree; }
    platform::Volumes &volumes() override { return vols; }
    platform::Notifications &notifications() override { return notes; }
    platform::DiskFormatter &formatter() override { return fmt; }
    platform::SystemServices &system() override { return sys; }
};

} // namespace fake
