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
};

// Formats a whole-disk node (or a loop device) by a plan. `recheck` runs
// under the lock just before the first write; a refusal there gives -1.
// 0 on success; -2 when a tool fails or the result differs from the plan.
int format_disk_node(const std::string &diskNode, const FormatPlan &plan, const FormatSettings &settings,
                     const std::function<GateDecision()> &recheck, std::string *output);

class LinuxFormatter : public platform::DiskFormatter
{
public:
    LinuxFormatter(SystemRoots roots, const BridgeRegistry *registry, FormatSettings settings = {});
    int format(const platform::FormatRequest &request, std::string *output) override;

private:
    GateDecision gate(const std::string &diskName, DiskFacts *facts) const;
    SystemRoots m_roots;
    const BridgeRegistry *m_registry;
    FormatSettings m_settings;
};

} // namespace lnx
