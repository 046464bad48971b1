// Formatting a disk of a Linux station: the system's tools, each run as an
// argument list, under an exclusive lock of the whole disk so that udev
// neither probes nor mounts it half-way; success is judged by exit codes
// and by reading the result back.
#pragma once

#include "platform/formatter.h"
#include "platform/linux/bridgeregistry.h"
#include "platform/linux/formatplan.h"
#include "platform/linux/safetygate.h"

#include <chrono>
#include <functional>

namespace lnx
{

struct FormatSettings {
    // Make the new volume reachable: through udisks2 when it runs, else a
    // mount below mountBase (root only).
    bool makeReachable = true;
    std::string mountBase = "/run/mptool";
    std::chrono::milliseconds toolTimeout = std::chrono::minutes(5);
    // How long to wait for the exclusive lock and for the partition node.
    std::chrono::milliseconds settleTimeout = std::chrono::seconds(10);
    // The devices behind /, /boot and /boot/efi beyond those the mount
    // table names.
    std::function<std::vector<dev_t>()> systemDevnos = running_system_devnos;
    // The exclusive open of each node under the lock.
    ExclusiveProbe exclusiveProbe = open_exclusively;
};

// The check under the lock: given the locked descriptor of the disk node,
// decides whether the first write may go ahead.
using LockedRecheck = std::function<GateDecision(int diskFd)>;

// Formats a whole-disk node (or a loop device) by a plan. The node is opened
// once and kept open to the end, so that its name cannot pass to another
// disk meanwhile; `recheck` runs under the lock just before the first write
// and is required: without one, or when it refuses, the result is -1 and
// nothing was written. 0 on success; -2 when a tool fails or the result
// differs from the plan.
int format_disk_node(const std::string &diskNode, const FormatPlan &plan, const FormatSettings &settings,
                     const LockedRecheck &recheck, std::string *output);

// The options of every mount the tool makes.
constexpr const char *kToolMountOptions = "nosuid,nodev,noexec";

class LinuxFormatter : public platform::DiskFormatter
{
public:
    LinuxFormatter(SystemRoots roots, const BridgeRegistry *registry, FormatSettings settings = {});
    int format(const platform::FormatRequest &request, std::string *output) override;

    // The decision under the lock on the disk node's descriptor: the
    // descriptor must still be the disk `diskName`, behind the USB device
    // `checked`, with nothing mounted and every node opening exclusively.
    GateDecision recheckLocked(int diskFd, const std::string &diskName,
                               const platform::UsbDeviceIdentity &checked) const;

private:
    GateDecision gate(const std::string &diskName, GateStage stage,
                      const platform::UsbDeviceIdentity &checked, DiskFacts *facts) const;
    SystemRoots m_roots;
    const BridgeRegistry *m_registry;
    FormatSettings m_settings;
};

} // namespace lnx
