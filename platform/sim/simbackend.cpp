/*
 * Presents one SimLine as a platform backend. Small adapter classes each implement one platform
 * interface and forward their calls to the line, so device state stays in the SimLine and the
 * adapters hold nothing but a reference to it. SimBackend::create() parses the description, builds
 * the line, connects the notifications to it and makes the adapters last, since they need the
 * finished line.
 */
#include "platform/sim/simbackend.h"

namespace sim
{

// Results and error codes go back as the line returns them. Handles are values the line gave out
// and mean nothing to another one.
class SimBackend::Io : public platform::DeviceIo
{
public:
    explicit Io(SimLine &line) : m_line(line) {}
    std::uint32_t open(const std::string &devicePath, platform::NativeHandle *handle) override
    {
        return m_line.open(devicePath, handle);
    }
    std::uint32_t close(platform::NativeHandle handle) override { return m_line.close(handle); }
    std::uint32_t passThrough(platform::NativeHandle handle, const platform::PassThroughRequest &request,
                              platform::PassThroughResult *result) override
    {
        return m_line.passThrough(handle, request, result);
    }
    std::uint32_t queryAdapter(platform::NativeHandle handle, platform::AdapterProperty *property) override
    {
        return m_line.queryAdapter(handle, property);
    }
    std::uint32_t queryStorageNumber(const std::string &path, platform::StorageNumber *number) override
    {
        return m_line.queryStorageNumber(path, number);
    }
    std::uint32_t queryUsbIdentity(platform::NativeHandle handle,
                                   platform::UsbDeviceIdentity *identity) override
    {
        return m_line.queryUsbIdentity(handle, identity);
    }

private:
    // Not owned. The backend declares its line before the adapters, so the line is destroyed after
    // them.
    SimLine &m_line;
};

// Queries the line anew on each call and caches nothing, so a hub or disk list is only as fresh as
// the call that got it.
class SimBackend::Tree : public platform::UsbTree
{
public:
    explicit Tree(SimLine &line) : m_line(line) {}
    std::vector<std::string> hostControllers() override { return m_line.hostControllers(); }
    bool rootHub(const std::string &controller, std::string *hubName) override
    {
        return m_line.rootHub(controller, hubName);
    }
    bool hubPorts(const std::string &hubName, std::vector<platform::UsbPort> *ports) override
    {
        return m_line.hubPorts(hubName, ports);
    }
    std::vector<std::string> descendants(const std::string &deviceNode) override
    {
        return m_line.descendants(deviceNode);
    }
    std::vector<platform::StorageInterface> storageInterfaces() override
    {
        return m_line.storageInterfaces();
    }
    std::vector<std::string> interfacePaths(std::uint32_t kind) override
    {
        return m_line.interfacePaths(kind);
    }

private:
    SimLine &m_line;
};

// A drive here is a folder standing for the mounted volume, not a drive letter, so callers must
// pass the string on without interpreting it.
class SimBackend::Vols : public platform::Volumes
{
public:
    explicit Vols(SimLine &line) : m_line(line) {}
    bool driveOfDisk(const std::string &devicePath, std::string *drive) override
    {
        return m_line.driveOfDisk(devicePath, drive);
    }
    bool volumeInfo(const std::string &drive, platform::VolumeInfo *info) override
    {
        return m_line.volumeInfo(drive, info);
    }

private:
    SimLine &m_line;
};

// Hands the whole request over, including the device identity the line compares before it touches
// the image.
class SimBackend::Formatter : public platform::DiskFormatter
{
public:
    explicit Formatter(SimLine &line) : m_line(line) {}
    int format(const platform::FormatRequest &request, std::string *output) override
    {
        return m_line.format(request, output);
    }

private:
    SimLine &m_line;
};

// The identity the caller checked travels with the path, so that the line can tell whether the
// same arrival is still there.
class SimBackend::Preload : public platform::Preloader
{
public:
    explicit Preload(SimLine &line) : m_line(line) {}
    platform::PreloadOpen open(const std::string &devicePath, const platform::UsbDeviceIdentity &checked) override
    {
        return m_line.openPreload(devicePath, checked);
    }

private:
    SimLine &m_line;
};

// Returns either a completely built backend or null. *error is filled by whichever step failed,
// the parser or the line.
std::unique_ptr<SimBackend> SimBackend::create(const std::string &lineText, const std::string &stateFolder,
                                               const DeviceFactory &factory, std::string *error)
{
    LineDescription desc;
    if (!parse_line_description(lineText, &desc, error))
        return nullptr;
    // The constructor is private, which rules out make_unique here.
    std::unique_ptr<SimBackend> b(new SimBackend);
    b->m_line = SimLine::create(desc, stateFolder, factory, error);
    if (!b->m_line)
        return nullptr;
    b->m_notifications = std::make_unique<SimNotifications>();
    // Attached after the line is built, so devices present at the start send no messages. This
    // call also arms the wake-ups of devices that are waiting to return.
    b->m_line->setPoster(b->m_notifications.get());
    b->m_io = std::make_unique<Io>(*b->m_line);
    b->m_tree = std::make_unique<Tree>(*b->m_line);
    b->m_volumes = std::make_unique<Vols>(*b->m_line);
    b->m_formatter = std::make_unique<Formatter>(*b->m_line);
    b->m_preload = std::make_unique<Preload>(*b->m_line);
    return b;
}

// Members are destroyed in reverse order of declaration, so the notifications go before the line
// and must be detached first. The line is null when create() failed to build it. The destructor
// also has to stand in this file, where the adapter classes are complete.
SimBackend::~SimBackend()
{
    // Nothing may be posted once the notifications are gone.
    if (m_line)
        m_line->setPoster(nullptr);
}

// This and the accessors below return references owned by the backend, which must not be kept
// beyond its life.
platform::DeviceIo &SimBackend::deviceIo()
{
    return *m_io;
}
platform::UsbTree &SimBackend::usbTree()
{
    return *m_tree;
}
platform::Volumes &SimBackend::volumes()
{
    return *m_volumes;
}
platform::DiskFormatter &SimBackend::formatter()
{
    return *m_formatter;
}
platform::Preloader &SimBackend::preloader()
{
    return *m_preload;
}

} // namespace sim
