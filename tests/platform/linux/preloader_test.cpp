// The Linux side of the preload step without a kernel's USB stack: which
// mount counts as the tool's, and the refusals of the disk gate before any
// mount or write.
#include "linuxfixture.h"
#include "platform/linux/linuxpreloader.h"

#include <gtest/gtest.h>

#include <sys/sysmacros.h>

namespace
{

TEST(LinuxPreloader, OnlyAMountOfThePartitionBelowAToolRootIsTheTools)
{
    lnx::BlockNode sdb1;
    sdb1.name = "sdb1";
    // SCSI disks have major 8 and 16 minors each: sdb starts at 16, so its first partition is 17,
    // and 8:33 further down is sdc1.
    sdb1.devno = makedev(8, 17);
    const std::vector<std::string> roots = lnx::default_tool_mount_roots();
    const auto entry = [](dev_t devno, const char *source, const char *target) {
        lnx::MountEntry m;
        m.devno = devno;
        m.source = source;
        m.target = target;
        return m;
    };
    const struct {
        const char *what;
        // A file system in user space shows an anonymous number such as 0:55, which never equals
        // 8:17, so the source has to identify the partition. The place is tested apart from that:
        // a target must lie below a root, and neither a longer name such as /media2 nor the root
        // itself does.
        lnx::MountEntry mount;
        bool tools;
    } cases[] = {
        {"below /run/mptool", entry(makedev(8, 17), "/dev/sdb1", "/run/mptool/sdb1"), true},
        {"below /media", entry(makedev(8, 17), "/dev/sdb1", "/media/op/DATA"), true},
        {"a file system in user space, by its source", entry(makedev(0, 55), "/dev/sdb1", "/run/mptool/sdb1"),
         true},
        {"a sibling of /media", entry(makedev(8, 17), "/dev/sdb1", "/media2/x"), false},
        {"a sibling of /run/mptool", entry(makedev(8, 17), "/dev/sdb1", "/run/mptoolbox/sdb1"), false},
        {"the root itself", entry(makedev(8, 17), "/dev/sdb1", "/media"), false},
        {"elsewhere", entry(makedev(8, 17), "/dev/sdb1", "/mnt/x"), false},
        {"another partition", entry(makedev(8, 18), "/dev/sdb2", "/run/mptool/sdb2"), false},
    };
    for (const auto &c : cases) {
        lnx::MountEntry found;
        EXPECT_EQ(lnx::tool_mount_of({c.mount}, sdb1, "/dev", roots, &found), c.tools) << c.what;
        // The entry is filled in only on a match, so it is not read otherwise.
        if (c.tools) {
            EXPECT_EQ(found.target, c.mount.target) << c.what;
        }
    }
    // The tool's mount is found behind a foreign one of another device.
    lnx::MountEntry found;
    ASSERT_TRUE(lnx::tool_mount_of({entry(makedev(8, 33), "/dev/sdc1", "/run/mptool/sdc1"),
                                    entry(makedev(8, 17), "/dev/sdb1", "/run/mptool/sdb1")},
                                   sdb1, "/dev", roots, &found));
    EXPECT_EQ(found.target, "/run/mptool/sdb1");
}

TEST(LinuxPreloader, RefusesBeforeMountingAnything)
{
    lnx::BridgeRegistry registry;
    lnx::PreloadSettings settings;
    // The directory does not exist, and each case has to be refused before it would be needed.
    settings.mountBase = "/nonexistent/mptool-preload-test";
    // No system devices are reported, so the disks of the machine running the test cannot change
    // the answers. A real root on 8:17 would otherwise make sdb a system disk.
    settings.systemDevnos = [] { return std::vector<dev_t>(); };
    const struct {
        const char *path;
        bool answered;
        const char *reason;
    } cases[] = {
        {"/dev/sr0", true, "not a disk path"},
        {"/dev/sdb1", true, "not a disk path"},
        {"/dev/sda", true, "not a disk of a USB"},
        {"/dev/sdb", false, "has not answered"},
        {"/dev/sdc", true, "has not answered"},
        {"/dev/sdq", true, "not a present SCSI disk"},
    };
    const std::string bridge = lnx::BridgeRegistry::identity(fixture_device("0000:00:14.0/usb1/1-1"));
    for (const auto &c : cases) {
        // The shared registry keeps its mark from one case to the next, so the case without an
        // answer needs an empty one of its own.
        lnx::BridgeRegistry fresh;
        // Only the bridge at port 1-1 is marked, which is why sdc, behind another device, is still
        // refused as one that has not answered.
        if (c.answered)
            registry.markAnswered(bridge);
        lnx::LinuxPreloader p(fixture_roots(), c.answered ? &registry : &fresh, settings);
        // Dropping five characters turns /dev/sdb into sdb, the name the identity lookup takes.
        const platform::PreloadOpen r = p.open(c.path, lnx::usb_identity_of_disk(fixture_roots(), std::string(c.path).substr(5)));
        EXPECT_FALSE(r.volume) << c.path;
        // A refusal is kept apart from a disk that has no volume: both flags stay false and only
        // the reason speaks.
        EXPECT_FALSE(r.noVolume) << c.path;
        EXPECT_NE(r.reason.find(c.reason), std::string::npos) << c.path << ": " << r.reason;
    }

    // The bridge's volume mounted by someone else (outside the tool's roots).
    registry.markAnswered(bridge);
    lnx::PreloadSettings onlyOurs = settings;
    // Without /media among the roots, the mount that counted as the tool's own becomes a foreign
    // one, and the reason names its target.
    onlyOurs.toolMountRoots = {"/run/mptool"};
    const platform::PreloadOpen foreign = lnx::LinuxPreloader(fixture_roots(), &registry, onlyOurs)
                                                .open("/dev/sdb", lnx::usb_identity_of_disk(fixture_roots(), "sdb"));
    EXPECT_FALSE(foreign.volume);
    EXPECT_NE(foreign.reason.find("is mounted at /media/op/SSD DATA"), std::string::npos) << foreign.reason;
}

} // namespace
