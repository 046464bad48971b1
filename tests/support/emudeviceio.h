// Device I/O that routes the pass-through requests of each opened device path
// to one emulated enclosure, and a backend around it whose other facilities
// are the plain test doubles of fakebackend.h.
#pragma once

#include "emulator/enclosure.h"
#include "tests/support/fakebackend.h"

#include <map>
#include <memory>
#include <string>

namespace emutest
{

class EmuDeviceIo : public platform::DeviceIo
{
public:
    // Device path -> enclosure. A path opens while its enclosure is on the bus.
    std::map<std::string, std::shared_ptr<emu::Enclosure>> devices;
    platform::AdapterProperty adapter{};
    int adapterQueries = 0;
    int openHandles() const { return static_cast<int>(m_open.size()); }

    std::uint32_t open(const std::string &devicePath, platform::NativeHandle *handle) override;
    std::uint32_t close(platform::NativeHandle handle) override;
    std::uint32_t passThrough(platform::NativeHandle handle, const platform::PassThroughRequest &request,
                              platform::PassThroughResult *result) override;
    std::uint32_t queryAdapter(platform::NativeHandle handle, platform::AdapterProperty *property) override;
    std::uint32_t queryStorageNumber(const std::string &path, platform::StorageNumber *number) override;

private:
    std::map<platform::NativeHandle, std::shared_ptr<emu::Enclosure>> m_open;
    platform::NativeHandle m_next = 3;
};

class EmuBackend : public platform::Backend
{
public:
    EmuDeviceIo io;
    platform::WindowsDevicePaths devicePaths;
    fake::FakeUsbTree tree;
    fake::FakeVolumes vols;
    fake::FakeNotifications notes;
    fake::FakeFormatter fmt;
    fake::FakeSystem sys;

    const char *name() const override { return "emulated"; }
    platform::DeviceIo &deviceIo() override { return io; }
    const platform::DevicePaths &paths() const override { return devicePaths; }
    platform::UsbTree &usbTree() override { return tree; }
    platform::Volumes &volumes() override { return vols; }
    platform::Notifications &notifications() override { return notes; }
    platform::DiskFormatter &formatter() override { return fmt; }
    platform::SystemServices &system() override { return sys; }
};

// The system error a transport failure of the enclosure stands for.
std::uint32_t system_error_of(emu::TransportError error);

} // namespace emutest
