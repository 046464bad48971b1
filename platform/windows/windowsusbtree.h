// The USB tree on Windows: host-controller interfaces, root hubs and hub
// ports through the hub driver's requests, device nodes and their
// descendants through the configuration manager, and the disk and CD-ROM
// interfaces through SetupAPI. Identifiers are device instance IDs (device
// nodes), interface paths (controllers) and hub names.
#pragma once

#include "platform/usbtree.h"
#include "platform/windows/win32api.h"

namespace platform::windows
{

class WindowsUsbTree : public UsbTree
{
public:
    explicit WindowsUsbTree(Win32Api &api) : m_api(api) {}
    std::vector<std::string> hostControllers() override;
    bool rootHub(const std::string &controller, std::string *hubName) override;
    bool hubPorts(const std::string &hubName, std::vector<UsbPort> *ports) override;
    std::vector<std::string> descendants(const std::string &deviceNode) override;
    std::vector<StorageInterface> storageInterfaces() override;
    std::vector<std::string> interfacePaths(std::uint32_t kind) override;

private:
    // The name answer of a hub request whose fixed part is `fixed` bytes
    // (the actual length at `lengthAt`): asked first for the fixed part,
    // then for the whole. False when either fails or the name is empty.
    bool askName(Handle h, std::uint32_t code, const Bytes &fixedIn, std::size_t lengthAt, std::string *name);
    Win32Api &m_api;
};

} // namespace platform::windows
