// The safety gate of the format step: the decision table, and the facts it
// is fed from the checked-in sysfs tree and mount table.
#include "linuxfixture.h"

#include "platform/linux/diskformatter.h"
#include "platform/linux/safetygate.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>

namespace
{

lnx::DiskFacts good()
{
    lnx::DiskFacts f;
    f.disk = "sdb";
    f.present = f.belowUsbStorage = f.bridgeAnswered = true;
    return f;
}

} // namespace

TEST(SafetyGate, OnlyAnAnsweringBridgesUnusedDiskPasses)
{
    const struct {
        const char *what;
        lnx::DiskFacts facts;
        const char *reason; // empty: allowed
    } cases[] = {
        {"bridge disk", good(), ""},
        {"mounted by the tool or the desktop",
         [] {
             auto f = good();
             f.toolMounts = {"/media/op/X"};
             return f;
         }(),
         ""},
        {"absent",
         [] {
             auto f = good();
             f.present = false;
             return f;
         }(),
         "not a present SCSI disk"},
        {"internal disk",
         [] {
             auto f = good();
             f.belowUsbStorage = false;
             return f;
         }(),
         "not a disk of a USB"},
        {"USB disk that never answered",
         [] {
             auto f = good();
             f.bridgeAnswered = false;
             return f;
         }(),
         "has not answered"},
        {"system",
         [] {
             auto f = good();
             f.backsSystem = true;
             return f;
         }(),
         "holds the system"},
        {"swap",
         [] {
             auto f = good();
             f.usedAsSwap = true;
             return f;
         }(),
         "swap"},
        {"held",
         [] {
             auto f = good();
             f.holders = {"dm-0", "md0"};
             return f;
         }(),
         "held by dm-0, md0"},
        {"mounted elsewhere",
         [] {
             auto f = good();
             f.foreignMounts = {"/srv/data"};
             return f;
         }(),
         "mounted at /srv/data"},
        {"the first reason wins",
         [] {
             auto f = good();
             f.belowUsbStorage = false;
             f.backsSystem = true;
             return f;
         }(),
         "not a disk of a USB"},
    };
    for (const auto &c : cases) {
        const lnx::GateDecision d = lnx::gate_decision(c.facts);
        EXPECT_EQ(d.allowed, *c.reason == '\0') << c.what;
        if (*c.reason)
            EXPECT_NE(d.reason.find(c.reason), std::string::npos) << c.what << ": " << d.reason;
        else
            EXPECT_EQ(d.reason, "") << c.what;
    }
}

TEST(SafetyGate, FactsComeFromSysfsTheMountTableAndSwaps)
{
    const lnx::SystemRoots roots = fixture_roots();
    lnx::BridgeRegistry registry;
    const std::vector<std::string> toolRoots = lnx::default_tool_mount_roots();

    lnx::DiskFacts bridge = lnx::collect_disk_facts(roots, "sdb", &registry, toolRoots, {});
    EXPECT_TRUE(bridge.present);
    EXPECT_TRUE(bridge.belowUsbStorage);
    EXPECT_FALSE(bridge.bridgeAnswered);
    EXPECT_EQ(bridge.toolMounts, std::vector<std::string>{"/media/op/SSD DATA"});
    EXPECT_EQ(bridge.toolMountDevices, std::vector<std::string>{"/dev/sdb1"});
    EXPECT_TRUE(bridge.foreignMounts.empty());
    registry.markAnswered(lnx::BridgeRegistry::identity(fixture_device("0000:00:14.0/usb1/1-1")));
    EXPECT_TRUE(lnx::gate_decision(lnx::collect_disk_facts(roots, "sdb", &registry, toolRoots, {})).allowed);

    // The same disk mounted somewhere the tool does not own.
    EXPECT_EQ(lnx::collect_disk_facts(roots, "sdb", &registry, {"/run/mptool"}, {}).foreignMounts,
              std::vector<std::string>{"/media/op/SSD DATA"});
    // A system device found by stat() of / rather than by the mount table.
    EXPECT_TRUE(lnx::collect_disk_facts(roots, "sdb", &registry, toolRoots, {makedev(8, 17)}).backsSystem);

    lnx::DiskFacts system = lnx::collect_disk_facts(roots, "sda", &registry, toolRoots, {});
    EXPECT_TRUE(system.backsSystem);
    EXPECT_FALSE(system.belowUsbStorage);

    lnx::DiskFacts stick = lnx::collect_disk_facts(roots, "sdc", &registry, toolRoots, {});
    EXPECT_TRUE(stick.belowUsbStorage);
    EXPECT_EQ(stick.holders, std::vector<std::string>{"dm-0"});

    for (const char *notDisk : {"sr0", "sdb1", "sdq", "../sdb"})
        EXPECT_FALSE(lnx::collect_disk_facts(roots, notDisk, &registry, toolRoots, {}).present) << notDisk;

    // Swap on a partition of the bridge's disk.
    lnx::SystemRoots withSwap = roots;
    withSwap.swaps = "/tmp/linux-gate-swaps";
    std::ofstream(withSwap.swaps) << "Filename\tType\tSize\tUsed\tPriority\n/swapfile file 10 0 -2\n"
                                  << "/dev/sdb1 partition 100 0 -3\n";
    EXPECT_TRUE(lnx::collect_disk_facts(withSwap, "sdb", &registry, toolRoots, {}).usedAsSwap);
    EXPECT_FALSE(lnx::collect_disk_facts(roots, "sdb", &registry, toolRoots, {}).usedAsSwap);
    std::remove(withSwap.swaps.c_str());
}

TEST(SafetyGate, TheFormatterRefusesBeforeAnyToolRuns)
{
    lnx::BridgeRegistry registry;
    lnx::FormatSettings settings;
    settings.makeReachable = false;
    settings.systemDevnos = [] { return std::vector<dev_t>(); };
    const struct {
        platform::FormatRequest request;
        bool answered;
        int rc;
        const char *reason;
    } cases[] = {
        {{"/dev/sr0", "GPT", "exFAT", "X"}, true, -1, "not a disk path"},
        {{"/dev/sdb1", "GPT", "exFAT", "X"}, true, -1, "not a disk path"},
        {{"/dev/sdb", "GPT", "exFAT", "X"}, false, -1, "has not answered"},
        {{"/dev/sda", "GPT", "exFAT", "X"}, true, -1, "not a disk of a USB"},
        {{"/dev/sdc", "GPT", "exFAT", "X"}, true, -1, "has not answered"},
        {{"/dev/sdb", "MBR", "exFAT", "X"}, true, -2, "more than 2 TiB"}, // sdb is 3 TiB
        {{"/dev/sdb", "GPT", "exFAT", "TWELVE CHARS"}, true, -2, "exFAT holds 11"},
    };
    const std::string bridge = lnx::BridgeRegistry::identity(fixture_device("0000:00:14.0/usb1/1-1"));
    for (const auto &c : cases) {
        lnx::BridgeRegistry fresh;
        lnx::LinuxFormatter f(fixture_roots(), c.answered ? &registry : &fresh, settings);
        if (c.answered)
            registry.markAnswered(bridge);
        std::string output;
        EXPECT_EQ(f.format(c.request, &output), c.rc) << c.request.devicePath << " " << c.reason;
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        EXPECT_EQ(output.find("> "), std::string::npos) << "no tool may run: " << output;
    }
}
