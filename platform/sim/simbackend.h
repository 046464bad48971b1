// The platform backend of the simulated line: every interface of the seam,
// served by a SimLine of emulated devices.
#pragma once

#include "platform/platform.h"
#include "platform/sim/simline.h"
#include "platform/sim/simnotifications.h"

#include <memory>
#include <string>

namespace sim
{

class SimBackend : public platform::Backend
{
public:
    // Builds the line described by `lineText` with its state in
    // `stateFolder`. Null, with the reason in *error, when the description
    // or a device is not understood or the folder cannot be prepared.
    static std::unique_ptr<SimBackend> create(const std::string &lineText, const std::string &stateFolder,
                                              const DeviceFactory &factory, std::string *error);
    ~SimBackend() override;

    const char *name() const override { return "sim"; }
    platform::DeviceIo &deviceIo() override;
    const platform::DevicePaths &paths() const override { return m_paths; }
    platform::UsbTree &usbTree() override;
    platform::Volumes &volumes() override;
    platform::Notifications &notifications() override { return *m_notifications; }
    platform::DiskFormatter &formatter() override;
    platform::SystemServices &system() override { return m_system; }
    platform::Preloader &preloader() override;

    SimLine &line() { return *m_line; }

private:
    SimBackend() = default;
    class Io;
    class Tree;
    class Vols;
    class Formatter;
    class Preload;
    std::unique_ptr<SimLine> m_line;
    std::unique_ptr<SimNotifications> m_notifications;
    std::unique_ptr<Io> m_io;
    std::unique_ptr<Tree> m_tree;
    std::unique_ptr<Vols> m_volumes;
    std::unique_ptr<Formatter> m_formatter;
    std::unique_ptr<Preload> m_preload;
    platform::WindowsDevicePaths m_paths;
    platform::SystemServices m_system;
};

} // namespace sim
