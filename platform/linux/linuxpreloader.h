// The preload step's volume on a Linux station. The disk passes the same
// gate as a format (a bridge's disk, no system, swap, holder or foreign
// mount); the volume is a mount below the tool's mount roots, the tool's own
// (nosuid, nodev, noexec below /run/mptool, or through udisks when not root)
// when nothing mounted it yet. Before each write the volume must still be
// that partition of that USB device (same device number, same bus address),
// mounted where it was; the release unmounts it.
#pragma once

#include "platform/linux/bridgeregistry.h"
#include "platform/linux/mounttable.h"
#include "platform/linux/safetygate.h"
#include "platform/linux/sysfs.h"
#include "platform/preload.h"

#include <chrono>
#include <functional>

namespace lnx
{

struct PreloadSettings {
    std::string mountBase = "/run/mptool";
    std::vector<std::string> toolMountRoots = default_tool_mount_roots();
    std::chrono::milliseconds toolTimeout = std::chrono::minutes(2);
    std::function<std::vector<dev_t>()> systemDevnos = running_system_devnos;
};

// Where a partition is mounted below the tool's roots: the first mount
// table entry whose device number or source node is the partition's and
// whose target lies below one of the roots. False when there is none.
bool tool_mount_of(const std::vector<MountEntry> &mounts, const BlockNode &partition,
                   const std::string &devRoot, const std::vector<std::string> &toolMountRoots,
                   MountEntry *found);

class LinuxPreloader : public platform::Preloader
{
public:
    LinuxPreloader(SystemRoots roots, const BridgeRegistry *registry, PreloadSettings settings = {});
    platform::PreloadOpen open(const std::string &devicePath, const platform::UsbDeviceIdentity &checked) override;

private:
    SystemRoots m_roots;
    const BridgeRegistry *m_registry;
    PreloadSettings m_settings;
};

} // namespace lnx
