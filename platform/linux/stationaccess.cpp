/*
 * Collects facts about what a user can open among the USB storage nodes and turns them into a
 * single piece of advice. check_station_access passes the result of gather_station_facts to
 * access_advice, which works from the struct alone and touches nothing on the system. Gathering
 * goes from the rule file to the group and then to the block devices, because the identities read
 * from the rule decide which devices are probed. Root state and node access come through the probe
 * and can be substituted, while group membership is read from the running process.
 */
#include "platform/linux/stationaccess.h"

#include "platform/deviceio.h"
#include "platform/linux/devicelister.h"
#include "platform/linux/textlist.h"
#include "platform/linux/udevrule.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace lnx
{

namespace
{

const std::string kRulePath = std::string("/etc/udev/rules.d/") + kRuleFileName;

} // namespace

std::string access_advice(const StationFacts &f)
{
    const std::string install = "make the station's rule (mptool-cli udev-rule --cfg <each configuration "
                                "file> > " +
                                std::string(kRuleFileName) + "), install it as " + kRulePath +
                                " (see platform/linux/udev/README.md), then run "
                                "\"udevadm control --reload\" and re-plug the enclosures";
    // The causes are tested in the order they must be cured, and the first one found is the one
    // reported. With neither rule file nor group present, the operator reads about the rule file
    // now and about the group on the next run.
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
    // Reached when no node failed to open. Without the sg driver sg_node_of finds no name, and an
    // empty name is not counted as unreachable, so the missing driver needs this test of its own.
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

AccessProbe AccessProbe::system()
{
    AccessProbe p;
    p.root = ::geteuid() == 0;
    p.readWrite = [](const std::string &node) { return ::access(node.c_str(), R_OK | W_OK) == 0; };
    return p;
}

StationFacts gather_station_facts(const SystemRoots &roots, const std::vector<std::string> &ruleDirs,
                                  const AccessProbe &probe)
{
    StationFacts f;
    f.root = probe.root;
    struct stat st;
    f.sgDriverLoaded = ::stat((roots.sysfs + "/class/scsi_generic").c_str(), &st) == 0;
    // These identities stand in until a rule file is read. The file's list then replaces them
    // instead of adding to them, so a rule that grants nothing leaves no node to probe.
    std::vector<UsbId> granted = {kBootRomUsbId, kDefaultFirmwareUsbId};
    for (const std::string &dir : ruleDirs) {
        std::string text;
        if (!read_text(dir + "/" + kRuleFileName, &text))
            continue;
        f.ruleInstalled = true;
        granted = rule_identities(text);
        break;
    }
    if (const group *g = ::getgrnam(kOperatorGroup)) {
        f.groupExists = true;
        // The first call returns the count, or -1 on failure, which max turns into 0. The extra
        // element keeps the size above zero, since a size of 0 would make the second call count
        // again without filling. With 3 groups the vector holds 4, and the search stops after n =
        // 3, so the spare zero is not mistaken for group 0.
        std::vector<gid_t> groups(std::max(::getgroups(0, nullptr), 0) + 1);
        const int n = ::getgroups(int(groups.size()), groups.data());
        // The effective group is compared separately because getgroups need not include it. Both
        // describe this process, so a newly added member is seen here after logging in again.
        f.inGroup = ::getegid() == g->gr_gid || std::find(groups.begin(), groups.begin() + std::max(n, 0),
                                                          g->gr_gid) != groups.begin() + std::max(n, 0);
    }
    const auto unreachable = [&](const std::string &node) {
        if (!node.empty() && probe.readWrite && !probe.readWrite(node))
            f.unreachableNodes.push_back(node);
    };
    for (const std::string &syspath : SysfsLister(roots.sysfs).devices("block")) {
        BlockNode node;
        // Partitions are skipped here because they are visited through their disk further down.
        if (!find_block_node(roots, syspath, &node) || node.kind == 0 || node.partition != 0)
            continue;
        const std::string usb = usb_device_above(roots, node.syspath);
        // For a disk that is not on USB the path is empty and so is the driver list. none_of is
        // true for an empty list, so that disk is passed over.
        const auto drivers = interface_drivers(usb);
        if (std::none_of(drivers.begin(), drivers.end(),
                         [](const std::string &d) { return d == "usb-storage" || d == "uas"; }))
            continue;
        // Recorded before the identity check, so the advice about the sg driver can name disks the
        // rule does not grant.
        f.usbStorageDisks.push_back(roots.dev + "/" + node.name);
        char *end = nullptr;
        const std::string vendor = read_attr(usb, "idVendor"), product = read_attr(usb, "idProduct");
        // sysfs writes the IDs as bare hex, so "fff0" read in base 16 gives 0xFFF0. An absent
        // attribute reads as empty text and gives 0.
        const UsbId id{std::uint16_t(std::strtoul(vendor.c_str(), &end, 16)),
                       std::uint16_t(std::strtoul(product.c_str(), &end, 16))};
        if (std::find(granted.begin(), granted.end(), id) == granted.end())
            continue; // not a device the rule gives the tool
        // The generic node is probed for root and for CD-ROMs too; the disk and partition nodes
        // below are not.
        unreachable(sg_node_of(roots, node));
        if (f.root || node.kind != platform::kStorageDisk)
            continue;
        unreachable(roots.dev + "/" + node.name);
        for (const BlockNode &part : partitions_of(roots, node))
            unreachable(roots.dev + "/" + part.name);
    }
    return f;
}

std::string check_station_access()
{
    return access_advice(gather_station_facts(
        SystemRoots(), {"/etc/udev/rules.d", "/usr/lib/udev/rules.d", "/lib/udev/rules.d"}));
}

} // namespace lnx
