// The safety gate of the format step: the decision table, and the facts it
// is fed from the checked-in sysfs tree, mount tables and swap lists.
#include "linuxfixture.h"

#include "platform/linux/diskformatter.h"
#include "platform/linux/safetygate.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace
{

// Given relative to the PCI root of the fixture; fixture_device() puts the rest in front.
const char *const kBridgeUsb = "0000:00:14.0/usb1/1-1";

// The identity of the fixture's bridge (bus 1, device 3).
platform::UsbDeviceIdentity bridge_usb()
{
    return {fixture_device(kBridgeUsb), 1, 3};
}

// These facts pass the gate before release. Each case changes them in one respect, so that a
// refusal can be traced to that change. The exclusive probe is left unset, so the same facts do
// not pass under the lock.
lnx::DiskFacts good()
{
    lnx::DiskFacts f;
    f.disk = "sdb";
    f.present = f.belowUsbStorage = f.bridgeAnswered = true;
    f.usb = bridge_usb();
    // The partition stands before the whole disk, the order in which the collected facts list them
    // too.
    f.nodes = {"/dev/sdb1", "/dev/sdb"};
    return f;
}

// A file of the given text under a fresh mkstemp name, removed at the end.
class TempText
{
public:
    // The checks are EXPECT because a gtest ASSERT returns from the function, which a constructor
    // does not allow.
    explicit TempText(const std::string &text)
    {
        // mkstemp writes the chosen name over the six X, so this has to be a writable array, and
        // the path is taken from it only afterwards.
        char name[] = "/tmp/linux-gate-XXXXXX";
        const int fd = ::mkstemp(name);
        EXPECT_GE(fd, 0);
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
            ::close(fd);
        }
        m_path = name;
    }
    // The roots keep no more than the path, so the object must live until the last read of the
    // file.
    ~TempText() { std::remove(m_path.c_str()); }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

// This first line is part of a valid swap list even when no swap is in use; a file without it is
// treated as unreadable.
const char *const kSwapHeader = "Filename\tType\tSize\tUsed\tPriority\n";
// The root file system lies on 8:2, a partition of the internal disk sda, so this line by itself
// says nothing against sdb.
const char *const kRootMount = "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n";

} // namespace

TEST(SafetyGate, OnlyTheCheckedBridgesUnusedDiskPasses)
{
    using lnx::GateStage;
    const struct {
        const char *what;
        // A change may touch both the facts and the identity that was checked earlier, since the
        // gate compares the two.
        std::function<void(lnx::DiskFacts &, platform::UsbDeviceIdentity &)> change;
        // The stage alters the verdict on the same facts: mounts below a tool root are accepted
        // before release, but under the lock they refuse, and there the exclusive opens must have
        // been made as well.
        GateStage stage;
        std::string reason; // empty: allowed
    } cases[] = {
        {"bridge disk", [](auto &, auto &) {}, GateStage::BeforeRelease, ""},
        {"bridge disk under the lock, every node opened exclusively",
         [](auto &f, auto &) { f.exclusiveProbed = true; }, GateStage::UnderLock, ""},
        {"mounted by the tool or the desktop, before they are released",
         [](auto &f, auto &) { f.toolMounts = {"/media/op/X"}; }, GateStage::BeforeRelease, ""},
        {"absent", [](auto &f, auto &) { f.present = false; }, GateStage::BeforeRelease,
         "not a present SCSI disk"},
        {"internal disk", [](auto &f, auto &) { f.belowUsbStorage = false; }, GateStage::BeforeRelease,
         "not a disk of a USB"},
        {"USB disk that never answered", [](auto &f, auto &) { f.bridgeAnswered = false; },
         GateStage::BeforeRelease, "has not answered"},
        {"no checked identity", [](auto &, auto &checked) { checked = {}; }, GateStage::BeforeRelease,
         "not confirmed as the disk of a checked bridge"},
        {"another enumeration of the port (replaced or re-plugged)",
         [](auto &f, auto &) { f.usb.address = 9; }, GateStage::UnderLock,
         "is behind " + fixture_device(kBridgeUsb) + " bus 1 device 9, not behind the checked bridge"},
        {"another USB device", [](auto &f, auto &) { f.usb.device += ".2"; }, GateStage::BeforeRelease,
         "not behind the checked bridge"},
        {"system", [](auto &f, auto &) { f.backsSystem = true; }, GateStage::BeforeRelease,
         "holds the system"},
        {"mount table unreadable", [](auto &f, auto &) { f.mountTableUnreadable = true; },
         GateStage::BeforeRelease, "the mount table cannot be read"},
        {"swap list unreadable", [](auto &f, auto &) { f.swapListUnreadable = true; },
         GateStage::BeforeRelease, "the swap list cannot be read"},
        {"swap", [](auto &f, auto &) { f.usedAsSwap = true; }, GateStage::BeforeRelease, "swap"},
        {"held",
         [](auto &f, auto &) {
             // Two holders, to show that the reason lists them all, joined by a comma.
             f.holders = {"dm-0", "md0"};
         },
         GateStage::BeforeRelease, "held by dm-0, md0"},
        {"mounted elsewhere", [](auto &f, auto &) { f.foreignMounts = {"/srv/data"}; },
         GateStage::BeforeRelease, "mounted at /srv/data"},
        {"mounted below a tool root again, under the lock (a desktop automount)",
         [](auto &f, auto &) {
             // The probe is marked as done so that the mount, and not a missing probe, is what
             // refuses.
             f.exclusiveProbed = true;
             f.toolMounts = {"/media/op/X"};
         },
         GateStage::UnderLock, "mounted again at /media/op/X"},
        {"under the lock without the exclusive opens", [](auto &, auto &) {}, GateStage::UnderLock,
         "was not opened exclusively"},
        {"a node that did not open exclusively",
         [](auto &f, auto &) {
             f.exclusiveProbed = true;
             // The text of a busy node is passed on into the reason, so the operator sees which
             // node it was and why.
             f.busyNodes = {"/dev/sdb1 (busy: mounted or used elsewhere)"};
         },
         GateStage::UnderLock, "in use: /dev/sdb1 (busy"},
        {"the first reason wins",
         [](auto &f, auto &) {
             // Both facts refuse on their own; the USB check comes before the system check, so its
             // reason is the one given.
             f.belowUsbStorage = false;
             f.backsSystem = true;
         },
         GateStage::BeforeRelease, "not a disk of a USB"},
    };
    for (const auto &c : cases) {
        lnx::DiskFacts facts = good();
        // The checked identity is bus 1, device 3. A port that enumerates again gives a new device
        // number, so finding 9 there means that the disk is no longer the one checked, although
        // path and bus are the same.
        platform::UsbDeviceIdentity checked = bridge_usb();
        c.change(facts, checked);
        const lnx::GateDecision d = lnx::gate_decision(facts, c.stage, checked);
        EXPECT_EQ(d.allowed, c.reason.empty()) << c.what;
        // The reason is matched in part when the disk is refused, but must be entirely empty when
        // it is allowed.
        if (!c.reason.empty())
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

    // The last argument holds the device numbers of the system and is empty here, so whatever the
    // facts say about the system comes from the files below the roots.
    lnx::DiskFacts bridge = lnx::collect_disk_facts(roots, "sdb", &registry, toolRoots, {});
    EXPECT_TRUE(bridge.present);
    EXPECT_TRUE(bridge.belowUsbStorage);
    // The registry is still empty. The other facts are collected all the same, and the refusal is
    // left to gate_decision().
    EXPECT_FALSE(bridge.bridgeAnswered);
    EXPECT_EQ(bridge.usb, bridge_usb());
    // The mount lies below /media, one of the default tool roots, so it is listed as one that may
    // be released and not as a foreign one.
    EXPECT_EQ(bridge.toolMounts, std::vector<std::string>{"/media/op/SSD DATA"});
    EXPECT_EQ(bridge.toolMountDevices, std::vector<std::string>{"/dev/sdb1"});
    EXPECT_TRUE(bridge.foreignMounts.empty());
    EXPECT_FALSE(bridge.mountTableUnreadable);
    EXPECT_FALSE(bridge.swapListUnreadable);
    // The nodes are named below the dev directory of the roots, unlike the mount's device above,
    // which reads /dev/sdb1.
    EXPECT_EQ(bridge.nodes, (std::vector<std::string>{roots.dev + "/sdb1", roots.dev + "/sdb"}));
    // The registry is keyed by the USB device and not by the disk name. The facts are a snapshot,
    // so they have to be collected again before the mark shows in them.
    registry.markAnswered(lnx::BridgeRegistry::identity(fixture_device(kBridgeUsb)));
    EXPECT_TRUE(lnx::gate_decision(lnx::collect_disk_facts(roots, "sdb", &registry, toolRoots, {}),
                                   lnx::GateStage::BeforeRelease, bridge_usb())
                    .allowed);
    EXPECT_EQ(lnx::usb_identity_of_disk(roots, "sdb"), bridge_usb());
    // An internal disk has no USB device above it, and an empty identity says so.
    EXPECT_TRUE(lnx::usb_identity_of_disk(roots, "sda").empty());

    // The same disk mounted somewhere the tool does not own.
    EXPECT_EQ(lnx::collect_disk_facts(roots, "sdb", &registry, {"/run/mptool"}, {}).foreignMounts,
              std::vector<std::string>{"/media/op/SSD DATA"});
    // A system device found by stat() of / rather than by the mount table.
    EXPECT_TRUE(lnx::collect_disk_facts(roots, "sdb", &registry, toolRoots, {makedev(8, 17)}).backsSystem);

    // No device numbers are passed in, so that sda holds the system is found from the fixture's
    // own tables.
    lnx::DiskFacts system = lnx::collect_disk_facts(roots, "sda", &registry, toolRoots, {});
    EXPECT_TRUE(system.backsSystem);
    EXPECT_FALSE(system.belowUsbStorage);

    lnx::DiskFacts stick = lnx::collect_disk_facts(roots, "sdc", &registry, toolRoots, {});
    EXPECT_TRUE(stick.belowUsbStorage);
    // Being a USB disk is not enough: this one belongs to a device-mapper device, which would lose
    // its storage without being mounted itself.
    EXPECT_EQ(stick.holders, std::vector<std::string>{"dm-0"});

    // Only the name of a whole disk counts as present. The last one is a path that would lead out
    // of the directory the names are looked up in.
    for (const char *notDisk : {"sr0", "sdb1", "sdq", "../sdb"})
        EXPECT_FALSE(lnx::collect_disk_facts(roots, notDisk, &registry, toolRoots, {}).present) << notDisk;

    // A partition number leads to its whole disk, 8:17 to sdb just like 8:16. With 16 minors to a
    // disk, 8:99 would be the third partition of sdg, which the tree does not have, and the answer
    // is empty.
    EXPECT_EQ(lnx::disk_of_devno(roots, makedev(8, 17)), "sdb");
    EXPECT_EQ(lnx::disk_of_devno(roots, makedev(8, 16)), "sdb");
    EXPECT_EQ(lnx::disk_of_devno(roots, makedev(8, 99)), "");
}

// Mount tables and swap lists as the kernel may show them, each with the
// facts it must give about the bridge's disk (sdb, partition sdb1 = 8:17).
TEST(SafetyGate, EveryMountOfTheDiskIsFoundAndAnUnreadableListRefuses)
{
    lnx::BridgeRegistry registry;
    // The bridge counts as answered in every case, so a refusal can come only from the mount table
    // or the swap list.
    registry.markAnswered(lnx::BridgeRegistry::identity(fixture_device(kBridgeUsb)));
    const std::string root = kRootMount;
    const struct {
        const char *what;
        // An empty text is a file that exists without content; that and a missing file are
        // separate cases, and both refuse.
        std::string mountinfo; // "-": no such file
        std::string swaps;     // "-": no such file
        // The btrfs line has the number 0:45, which matches no partition, so it is found through
        // its source /dev/sdb1. Whether a mount lands in the first or the second list depends on
        // where it is mounted, not on how it was recognised.
        std::vector<std::string> foreign, tool;
        // One line that does not parse refuses the disk, even beside a good one: it might be the
        // very line that shows the disk in use.
        const char *reason; // of the decision before release; empty: allowed
    } cases[] = {
        {"only the system mounted", root, kSwapHeader, {}, {}, ""},
        {"btrfs: an anonymous device number, the source names the partition",
         root + "40 22 0:45 / /srv/pool rw,relatime shared:9 - btrfs /dev/sdb1 rw,space_cache=v2\n",
         kSwapHeader,
         {"/srv/pool"},
         {},
         "mounted at /srv/pool"},
        {"the whole disk as the source",
         root + "40 22 0:46 / /mnt/raw rw - exfat /dev/sdb rw\n",
         kSwapHeader,
         {"/mnt/raw"},
         {},
         "mounted at /mnt/raw"},
        {"a sibling of a tool root is no tool root",
         root + "40 22 8:17 / /media2/x rw - exfat /dev/sdb1 rw\n"
                "41 22 8:17 / /run/mptoolbox/y rw - exfat /dev/sdb1 rw\n",
         kSwapHeader,
         {"/media2/x", "/run/mptoolbox/y"},
         {},
         "mounted at /media2/x, /run/mptoolbox/y"},
        {"a tool root itself is no mount below it",
         root + "40 22 8:17 / /media rw - exfat /dev/sdb1 rw\n",
         kSwapHeader,
         {"/media"},
         {},
         "mounted at /media"},
        {"below a tool root",
         root + "40 22 8:17 / /run/mptool/sdb1 rw - exfat /dev/sdb1 rw\n",
         kSwapHeader,
         {},
         {"/run/mptool/sdb1"},
         ""},
        {"another disk's mount",
         root + "40 22 8:33 / /srv/other rw - exfat /dev/sdc1 rw\n",
         kSwapHeader,
         {},
         {},
         ""},
        {"no mount table", "-", kSwapHeader, {}, {}, "the mount table cannot be read"},
        {"an empty mount table", "", kSwapHeader, {}, {}, "the mount table cannot be read"},
        {"a line that does not parse",
         root + "garbage\n",
         kSwapHeader,
         {},
         {},
         "the mount table cannot be read"},
        {"no swap list", root, "-", {}, {}, "the swap list cannot be read"},
        {"a swap list without its header", root, "", {}, {}, "the swap list cannot be read"},
        {"swap on the bridge's partition",
         root,
         std::string(kSwapHeader) + "/swapfile file 10 0 -2\n/dev/sdb1 partition 100 0 -3\n",
         {},
         {},
         "in use as swap"},
        {"a swap file only", root, std::string(kSwapHeader) + "/swapfile file 10 0 -2\n", {}, {}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        lnx::SystemRoots roots = fixture_roots();
        // Both files are created even for "-"; the suffix added below then gives a name beside a
        // unique one, where no file exists.
        TempText mountinfo(c.mountinfo), swaps(c.swaps);
        roots.mountinfo = c.mountinfo == "-" ? mountinfo.path() + ".none" : mountinfo.path();
        roots.swaps = c.swaps == "-" ? swaps.path() + ".none" : swaps.path();
        const lnx::DiskFacts f =
            lnx::collect_disk_facts(roots, "sdb", &registry, lnx::default_tool_mount_roots(), {});
        // The lists are compared whole and in order, so a mount that is missed, doubled or put on
        // the wrong side fails.
        EXPECT_EQ(f.foreignMounts, c.foreign);
        EXPECT_EQ(f.toolMounts, c.tool);
        const lnx::GateDecision d = lnx::gate_decision(f, lnx::GateStage::BeforeRelease, bridge_usb());
        EXPECT_EQ(d.allowed, *c.reason == '\0') << d.reason;
        // An empty expected reason is found in any text, so for the allowed rows it is the check
        // above that decides.
        EXPECT_NE(d.reason.find(c.reason), std::string::npos) << d.reason;
    }
}

// A mount source given through a link ("/dev/disk/by-label/...") names the
// partition the link points at.
TEST(SafetyGate, AMountSourceGivenByALinkIsResolved)
{
    char dir[] = "/tmp/linux-gate-dev-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string dev = dir;
    // An empty regular file is enough, because the partition is recognised by the name the link
    // leads to.
    std::ofstream(dev + "/sdb1").close();
    ASSERT_EQ(::mkdir((dev + "/disk").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dev + "/disk/by-label").c_str(), 0755), 0);
    // The target is relative to the directory of the link, so two steps up from disk/by-label lead
    // back to sdb1 in the temporary directory.
    ASSERT_EQ(::symlink("../../sdb1", (dev + "/disk/by-label/DATA").c_str()), 0);
    lnx::SystemRoots roots = fixture_roots();
    // The mount line below says /dev/disk/by-label/DATA, so its leading /dev has to be looked up
    // in this directory for the link to be found.
    roots.dev = dev;
    TempText mountinfo(std::string(kRootMount) +
                       "40 22 0:47 / /srv/data rw - btrfs /dev/disk/by-label/DATA rw\n");
    roots.mountinfo = mountinfo.path();
    // No registry is given: the mounts are collected without one. The number 0:47 matches no
    // partition, which leaves the source as the only way to the disk.
    const lnx::DiskFacts f =
        lnx::collect_disk_facts(roots, "sdb", nullptr, lnx::default_tool_mount_roots(), {});
    EXPECT_EQ(f.foreignMounts, std::vector<std::string>{"/srv/data"});
    std::system(("rm -rf '" + dev + "'").c_str());
}

TEST(SafetyGate, EveryNodeMustOpenExclusively)
{
    // The probe takes its nodes from these facts, so they have to be collected first.
    lnx::DiskFacts f = lnx::collect_disk_facts(fixture_roots(), "sdb", nullptr, {}, {});
    std::vector<std::string> asked;
    // The callback returns 0 or an errno in place of a real open. Only the node ending in 1, the
    // partition, is reported as busy.
    lnx::probe_exclusive(&f, [&](const std::string &node) {
        asked.push_back(node);
        return node.back() == '1' ? EBUSY : 0;
    });
    // The whole disk is asked about even though the partition before it was busy, so the reason
    // can name all nodes in use.
    EXPECT_EQ(asked, f.nodes);
    EXPECT_TRUE(f.exclusiveProbed);
    ASSERT_EQ(f.busyNodes.size(), 1u);
    EXPECT_NE(f.busyNodes[0].find("sdb1 (busy"), std::string::npos);

    // Any other failure refuses as well: the node cannot be vouched for.
    lnx::probe_exclusive(&f, [](const std::string &) { return EACCES; });
    // Each probe replaces the list of the one before: two nodes fail now, which gives 2 entries
    // and not 3.
    EXPECT_EQ(f.busyNodes.size(), 2u);
    EXPECT_NE(f.busyNodes[1].find("Permission denied"), std::string::npos);
    lnx::probe_exclusive(&f, [](const std::string &) { return 0; });
    // A probe in which all nodes open clears the earlier failures, so a retry can succeed.
    EXPECT_TRUE(f.busyNodes.empty());
}

// What the preload step asks: is this mount point the tool's own mount of
// a volume of the checked bridge's disk?
TEST(SafetyGate, AToolMountOnTheCheckedDisk)
{
    lnx::SystemRoots roots = fixture_roots();
    // The fourth and fifth lines share the mount point /run/mptool/over. The tmpfs has the exfat
    // mount (43) as its parent and lies on top of it, so a write there would reach the tmpfs and
    // not the disk.
    TempText mountinfo(std::string(kRootMount) + "40 22 8:17 / /run/mptool/sdb1 rw - exfat /dev/sdb1 rw\n" +
                       "41 22 8:17 / /srv/sdb1 rw - exfat /dev/sdb1 rw\n" +
                       "42 22 8:33 / /run/mptool/sdc1 rw - exfat /dev/sdc1 rw\n" +
                       "43 22 8:17 / /run/mptool/over rw - exfat /dev/sdb1 rw\n" +
                       "44 43 0:50 / /run/mptool/over rw - tmpfs tmpfs rw\n" +
                       "45 22 8:17 / /run/mptoolbox/sdb1 rw - exfat /dev/sdb1 rw\n");
    roots.mountinfo = mountinfo.path();
    const std::vector<std::string> tool = lnx::default_tool_mount_roots();
    // The same port and bus with device 4 in place of 3, as after the disk was plugged in again.
    const platform::UsbDeviceIdentity usb = bridge_usb(), replaced{usb.device, usb.bus, usb.address + 1};
    const struct {
        const char *disk;
        // An empty identity is refused with the same words as a wrong one, so a caller that never
        // checked a bridge does not slip through.
        platform::UsbDeviceIdentity checked;
        const char *mountPoint, *reason; // empty reason: the tool's own
    } cases[] = {
        {"sdb", usb, "/run/mptool/sdb1", ""},
        {"sdb", replaced, "/run/mptool/sdb1", "not behind the checked bridge"},
        {"sdb", {}, "/run/mptool/sdb1", "not behind the checked bridge"},
        {"sdb", usb, "/srv/sdb1", "not below the tool's mount roots"},
        {"sdb", usb, "/run/mptoolbox/sdb1", "not below the tool's mount roots"},
        {"sdb", usb, "/run/mptool/sdc1", "holds /dev/sdc1, not a volume of sdb"},
        {"sdb", usb, "/run/mptool/over", "holds tmpfs"}, // covered by a later mount
        {"sdb", usb, "/run/mptool/none", "nothing is mounted at /run/mptool/none"},
        {"sdq", usb, "/run/mptool/sdb1", "not a present SCSI disk"},
    };
    for (const auto &c : cases) {
        // The answer is the reason for refusing, and an empty string means that the mount point
        // may be used.
        const std::string why =
            lnx::check_tool_mount_on_checked_disk(roots, c.disk, c.checked, c.mountPoint, tool);
        if (*c.reason == '\0')
            EXPECT_EQ(why, "") << c.mountPoint;
        else
            EXPECT_NE(why.find(c.reason), std::string::npos) << c.mountPoint << ": " << why;
    }
    roots.mountinfo += ".none";
    // The arguments are those of the first case, which passes while the table can be read.
    EXPECT_EQ(lnx::check_tool_mount_on_checked_disk(roots, "sdb", usb, "/run/mptool/sdb1", tool),
              "the mount table cannot be read");
}

TEST(SafetyGate, TheFormatterRefusesBeforeAnyToolRuns)
{
    lnx::BridgeRegistry registry;
    lnx::FormatSettings settings;
    settings.makeReachable = false;
    // The system devices of the machine running the test are kept out, so that the refusals depend
    // on the fixture alone.
    settings.systemDevnos = [] { return std::vector<dev_t>(); };
    const platform::UsbDeviceIdentity usb = bridge_usb();
    const platform::UsbDeviceIdentity replaced{usb.device, usb.bus, usb.address + 1};
    const struct {
        platform::FormatRequest request;
        bool answered;
        // The code -1 means that the disk itself is refused; -2 means that the disk is accepted
        // but the layout asked for does not fit. MBR counts sectors in 32 bits, which with
        // 512-byte sectors ends at 2 TiB, and TWELVE CHARS has 12 characters where the label holds
        // 11.
        int rc;
        const char *reason;
    } cases[] = {
        {{"/dev/sr0", "GPT", "exFAT", "X", usb, 1}, true, -1, "not a disk path"},
        {{"/dev/sdb1", "GPT", "exFAT", "X", usb, 1}, true, -1, "not a disk path"},
        {{"/dev/sdb", "GPT", "exFAT", "X", usb, 1}, false, -1, "has not answered"},
        {{"/dev/sda", "GPT", "exFAT", "X", usb, 1}, true, -1, "not a disk of a USB"},
        {{"/dev/sdc", "GPT", "exFAT", "X", usb, 1}, true, -1, "has not answered"},
        {{"/dev/sdb", "GPT", "exFAT", "X", {}, 1}, true, -1, "names no checked bridge"},
        {{"/dev/sdb", "GPT", "exFAT", "X", usb, platform::kIcUuidNotRead},
         true,
         -1,
         "names no checked bridge"},
        {{"/dev/sdb", "GPT", "exFAT", "X", replaced, 1}, true, -1, "not behind the checked bridge"},
        {{"/dev/sdb", "MBR", "exFAT", "X", usb, 1}, true, -2, "more than 2 TiB"}, // sdb is 3 TiB
        {{"/dev/sdb", "GPT", "exFAT", "TWELVE CHARS", usb, 1}, true, -2, "exFAT holds 11"},
    };
    const std::string bridge = lnx::BridgeRegistry::identity(fixture_device(kBridgeUsb));
    for (const auto &c : cases) {
        lnx::BridgeRegistry fresh;
        lnx::LinuxFormatter f(fixture_roots(), c.answered ? &registry : &fresh, settings);
        // The formatter was given a pointer to the registry, so a mark made after its construction
        // still counts.
        if (c.answered)
            registry.markAnswered(bridge);
        std::string output;
        EXPECT_EQ(f.format(c.request, &output), c.rc) << c.request.devicePath << " " << c.reason;
        EXPECT_NE(output.find(c.reason), std::string::npos) << output;
        // The output shows the command line of a tool after this prefix, so its absence means that
        // none was started.
        EXPECT_EQ(output.find("> "), std::string::npos) << "no tool may run: " << output;
    }

    // An unreadable mount table refuses the disk the tool would otherwise format.
    lnx::SystemRoots roots = fixture_roots();
    roots.mountinfo += ".none";
    lnx::LinuxFormatter blind(roots, &registry, settings);
    std::string output;
    // The request names a disk, layout, label and bridge that no row above was refused for, and
    // the bridge has been marked as answered by now. That leaves the missing mount table as the
    // ground for the -1.
    EXPECT_EQ(blind.format({"/dev/sdb", "GPT", "exFAT", "X", usb, 1}, &output), -1);
    EXPECT_NE(output.find("the mount table cannot be read"), std::string::npos) << output;
}
