// The access rule: the text made for a station's identities, the packaged
// file, and the station check that reads the installed rule back.
#include "linuxfixture.h"

#include "platform/linux/stationaccess.h"
#include "platform/linux/udevrule.h"
#include "tests/support/testpaths.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace
{

std::vector<std::string> lines_with(const std::string &text, const std::string &part)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (line.find(part) != std::string::npos && line[0] != '#')
            found.push_back(line);
    return found;
}

} // namespace

TEST(UdevRule, GrantsTheGroupOnlyTheNodesOfTheListedIdentities)
{
    const std::string text = lnx::udev_rule_text({{0x1234, 0x4550}, {0xFFF0, 0x0101}, {0x1234, 0x4550}});

    // The boot ROM, the default identity and the station's one, each once
    // and in that order, as the rule's only grants.
    const std::vector<std::string> grants = lines_with(text, "GROUP=");
    const std::vector<std::string> want = {
        "ENV{ID_VENDOR_ID}==\"fff0\", ENV{ID_MODEL_ID}==\"0102\", GROUP=\"mptool\", MODE=\"0660\"",
        "ENV{ID_VENDOR_ID}==\"fff0\", ENV{ID_MODEL_ID}==\"0101\", GROUP=\"mptool\", MODE=\"0660\"",
        "ENV{ID_VENDOR_ID}==\"1234\", ENV{ID_MODEL_ID}==\"4550\", GROUP=\"mptool\", MODE=\"0660\"",
    };
    EXPECT_EQ(grants, want) << text;
    EXPECT_EQ(lnx::rule_identities(text),
              (std::vector<lnx::UsbId>{{0xFFF0, 0x0102}, {0xFFF0, 0x0101}, {0x1234, 0x4550}}));

    // The grants are reached only for the generic nodes and the sd disks and
    // partitions of a device on the USB storage drivers, with the USB
    // device's own IDs (an ATTRS{} match across parents cannot do that), and
    // never on removal.
    const std::string flow = "ACTION==\"remove\", GOTO=\"mptool_end\"\n"
                             "SUBSYSTEM==\"scsi_generic\", GOTO=\"mptool_usb\"\n"
                             "SUBSYSTEM==\"block\", KERNEL==\"sd*\", GOTO=\"mptool_usb\"\n"
                             "GOTO=\"mptool_end\"\n"
                             "LABEL=\"mptool_usb\"\n"
                             "IMPORT{builtin}=\"usb_id\"\n"
                             "ENV{ID_USB_DRIVER}!=\"usb-storage|uas\", GOTO=\"mptool_end\"\n" +
                             want[0] + "\n";
    EXPECT_NE(text.find(flow), std::string::npos) << text;
    EXPECT_EQ(text.rfind("LABEL=\"mptool_end\"\n"), text.size() - 19) << "the end label closes the file";
    EXPECT_TRUE(lines_with(text, "ATTRS{").empty());
    EXPECT_EQ(lines_with(text, "MODE=").size(), 3u);
    EXPECT_EQ(lines_with(text, "kmod load sg").size(), 1u);
}

TEST(UdevRule, ThePackagedFileIsTheRuleOfTheRomAndDefaultIdentities)
{
    std::ifstream in(std::string(testpaths::fixtures()) + "/../../platform/linux/udev/70-mptool.rules");
    ASSERT_TRUE(in);
    std::stringstream packaged;
    packaged << in.rdbuf();
    EXPECT_EQ(packaged.str(), lnx::udev_rule_text({}));
}

TEST(UdevRule, IdentitiesAreReadOnlyFromGrantingLines)
{
    const std::string text = "# ENV{ID_VENDOR_ID}==\"aaaa\", ENV{ID_MODEL_ID}==\"bbbb\", GROUP=\"mptool\"\n"
                             "ENV{ID_VENDOR_ID}==\"cccc\", ENV{ID_MODEL_ID}==\"dddd\", GOTO=\"x\"\n"
                             "ENV{ID_VENDOR_ID}==\"12\", ENV{ID_MODEL_ID}==\"3456\", GROUP=\"mptool\"\n"
                             "  ENV{ID_VENDOR_ID}==\"ABCD\", ENV{ID_MODEL_ID}==\"00ef\", GROUP=\"mptool\"\n";
    EXPECT_EQ(lnx::rule_identities(text), (std::vector<lnx::UsbId>{{0xABCD, 0x00EF}}));
}

// The fixture's bridge (fff0:0001: sdb with sdb1 on sg1, a CD-ROM sr0 on
// sg2) and another maker's stick (1234:5678: sdc on sg3), with every node
// refused. Which nodes the check asks about depends on the installed rule
// and on root.
TEST(StationAccess, TheInstalledRuleDecidesWhichNodesMustOpen)
{
    char tmpl[] = "/tmp/station-rules-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string rules = tmpl;
    const lnx::SystemRoots roots = fixture_roots();
    const std::string dev = roots.dev;
    const auto gather = [&](bool root) {
        lnx::AccessProbe probe;
        probe.root = root;
        probe.readWrite = [](const std::string &) { return false; };
        return lnx::gather_station_facts(roots, {rules + "/etc", rules + "/lib"}, probe);
    };
    const auto install = [&](const std::string &dir, const std::vector<lnx::UsbId> &ids) {
        ASSERT_EQ(std::system(("mkdir -p '" + rules + "/" + dir + "'").c_str()), 0);
        std::ofstream(rules + "/" + dir + "/70-mptool.rules") << lnx::udev_rule_text(ids);
    };

    // No rule: only the boot ROM's and the default identity are the tool's;
    // the fixture's bridge shows neither.
    lnx::StationFacts f = gather(false);
    EXPECT_FALSE(f.ruleInstalled);
    std::sort(f.usbStorageDisks.begin(), f.usbStorageDisks.end());
    EXPECT_EQ(f.usbStorageDisks, (std::vector<std::string>{dev + "/sdb", dev + "/sdc", dev + "/sr0"}));
    EXPECT_TRUE(f.unreachableNodes.empty());

    // A rule with the bridge's identity: its generic nodes, and without root
    // the disk and partition nodes the format step opens; never the stick's.
    install("lib", {{0xFFF0, 0x0001}});
    f = gather(false);
    EXPECT_TRUE(f.ruleInstalled);
    std::sort(f.unreachableNodes.begin(), f.unreachableNodes.end());
    EXPECT_EQ(f.unreachableNodes,
              (std::vector<std::string>{dev + "/sdb", dev + "/sdb1", dev + "/sg1", dev + "/sg2"}));
    f = gather(true);
    std::sort(f.unreachableNodes.begin(), f.unreachableNodes.end());
    EXPECT_EQ(f.unreachableNodes, (std::vector<std::string>{dev + "/sg1", dev + "/sg2"}));

    // The rule in the first folder is the one udev reads.
    install("etc", {});
    EXPECT_TRUE(gather(false).unreachableNodes.empty());

    std::system(("rm -rf '" + rules + "'").c_str());
}
