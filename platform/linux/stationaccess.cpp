#include "platform/linux/stationaccess.h"

#include "platform/linux/devicelister.h"
#include "platform/linux/textlist.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace lnx
{

namespace
{

const std::string kRulePath = std::string("/etc/udev/rules.d/") + kRuleFileName;

} // namespace

std::string access_advice(const StationFacts &f)
{
    const std::string install = "install " + std::string(kRuleFileName) + " as " + kRulePath +
                                " (see platform/linux/udev/README.md), then run "
                                "\"udevadm control --reload\" and re-plug the enclosures";
    if (!f.unreachableNodes.empty()) {
        const std::string head =
            "This user cannot open " + join_list(f.unreachableNodes) + " for reading and writing: ";
        if (!f.ruleInstalled)
            return head + "the rule file " + kRuleFileName + " is missing; " + install + ".";
        if (!f.groupExists)
            return head + "the group \"" + kOperatorGroup + "\" does not exist; create it (groupadd " +
                   kOperatorGroup + "), add the operator to it and log in again.";
        if (!f.inGroup)
            return head + "the operator is not in the group \"" + kOperatorGroup +
                   "\"; add the operator (usermod -aG " + kOperatorGroup + " <user>) and log in again.";
        return head + "check the nodes' group and mode against " + kRulePath + ".";
    }
    if (!f.sgDriverLoaded && !f.usbStorageDisks.empty() && !f.ruleInstalled)
        return "The SCSI generic driver is not loaded, so the bridges' disks (" +
               join_list(f.usbStorageDisks) + ") cannot take vendor commands: the rule file " +
               kRuleFileName + " is missing; " + install + ".";
    if (!f.root && !f.ruleInstalled)
        return "The rule file " + std::string(kRuleFileName) +
               " is missing, so bridges will not be reachable "
               "without root; " +
               install + ".";
    return {};
}

StationFacts gather_station_facts(const SystemRoots &roots, const std::vector<std::string> &ruleDirs)
{
    StationFacts f;
    f.root = ::geteuid() == 0;
    struct stat st;
    f.sgDriverLoaded = ::stat((roots.sysfs + "/class/scsi_generic").c_str(), &st) == 0;
    f.ruleInstalled = std::any_of(ruleDirs.begin(), ruleDirs.end(), [&](const std::string &dir) {
        return ::stat((dir + "/" + kRuleFileName).c_str(), &st) == 0;
    });
    if (const group *g = ::getgrnam(kOperatorGroup)) {
        f.groupExists = true;
        std::vector<gid_t> groups(std::max(::getgroups(0, nullptr), 0) + 1);
        const int n = ::getgroups(int(groups.size()), groups.data());
        f.inGroup = ::getegid() == g->gr_gid || std::find(groups.begin(), groups.begin() + std::max(n, 0),
                                                          g->gr_gid) != groups.begin() + std::max(n, 0);
    }
    for (const std::string &syspath : SysfsLister(roots.sysfs).devices("block")) {
        BlockNode node;
        if (!find_block_node(roots, syspath, &node) || node.kind == 0 || node.partition != 0)
            continue;
        const std::string usb = usb_device_above(roots, node.syspath);
        const auto drivers = interface_drivers(usb);
        if (std::none_of(drivers.begin(), drivers.end(),
                         [](const std::string &d) { return d == "usb-storage" || d == "uas"; }))
            continue;
        f.usbStorageDisks.push_back(roots.dev + "/" + node.name);
        const std::string sg = sg_node_of(roots, node);
        if (!sg.empty() && ::access(sg.c_str(), R_OK | W_OK) != 0)
            f.unreachableNodes.push_back(sg);
    }
    return f;
}

std::string check_station_access()
{
    return access_advice(gather_station_facts(
        SystemRoots(), {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}));
}

} // namespace lnx
