// Whether this user can reach the bridges at all, and if not, what the
// operator must install or change. Used by the programs on a station at
// start, before a search that would otherwise find nothing without a word.
#pragma once

#include "platform/linux/sysfs.h"

#include <functional>
#include <string>
#include <vector>

namespace lnx
{

constexpr const char *kRuleFileName = "70-mptool.rules";
constexpr const char *kOperatorGroup = "mptool";

struct StationFacts {
    bool root = false;
    bool sgDriverLoaded = false; // the SCSI generic driver offers nodes
    bool ruleInstalled = false;  // the rule file is in a udev rules folder
    bool groupExists = false;
    bool inGroup = false;
    std::vector<std::string> usbStorageDisks;  // disks and CD-ROMs of USB storage devices
    std::vector<std::string> unreachableNodes; // nodes of the rule's devices this user cannot open read-write
};

// How the facts are looked at: as root or not, and whether this user may
// open a node for reading and writing (the system's own answer by default).
struct AccessProbe {
    bool root = false;
    std::function<bool(const std::string &node)> readWrite;
    static AccessProbe system();
};

// What is missing, in one or two sentences for the operator; empty when
// nothing is.
std::string access_advice(const StationFacts &facts);

// Looks at the running system: the nodes below the roots, the rule folders
// (/etc/udev/rules.d, /usr/lib/udev/rules.d, /lib/udev/rules.d; the first
// that holds the rule file is the one udev reads) and the user's groups.
// Only the USB storage devices whose identity the installed rule grants
// (without a rule: the boot ROM's and the default identity) are the tool's:
// their generic nodes must open read-write, and when not root also their
// disk and partition nodes, which the format step opens.
StationFacts gather_station_facts(const SystemRoots &roots, const std::vector<std::string> &ruleDirs,
                                  const AccessProbe &probe = AccessProbe::system());

// gather_station_facts on the system's roots, then access_advice.
std::string check_station_access();

} // namespace lnx
