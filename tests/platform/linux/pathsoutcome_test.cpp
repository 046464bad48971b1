// Device paths, the mapping of SG_IO outcomes, hot-plug events and the
// operator's access advice: the pure decisions of the backend.
#include "platform/errors.h"
#include "platform/linux/linuxnotifications.h"
#include "platform/linux/linuxpaths.h"
#include "platform/linux/sgoutcome.h"
#include "platform/linux/stationaccess.h"
#include "platform/linux/uevents.h"

#include <gtest/gtest.h>

#include <libudev.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>

using namespace platform;

// The letters count in base 26 without a zero digit: a to z stand for 1 to 26 and the number is
// one less, so z is 25, aa is 26, zz is 26*26+26-1 = 701 and aaa is 702. The cases sit on both
// sides of these carries, where an error by one would show.
TEST(LinuxDevicePaths, MakeAndParseRoundTripAcrossLetterCarries)
{
    lnx::LinuxDevicePaths p;
    const struct {
        std::uint32_t type, number;
        const char *path;
    } cases[] = {
        {kStorageDisk, 0, "/dev/sda"},    {kStorageDisk, 25, "/dev/sdz"},    {kStorageDisk, 26, "/dev/sdaa"},
        {kStorageDisk, 701, "/dev/sdzz"}, {kStorageDisk, 702, "/dev/sdaaa"}, {kStorageCdrom, 0, "/dev/sr0"},
        {kStorageCdrom, 12, "/dev/sr12"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(p.makeDevicePath(c.type, c.number), c.path);
        // Prefilled with a value the table does not expect, so the comparison below holds only if
        // the parser wrote the type.
        std::uint32_t type = 99;
        // The number comes back as a signed int because -1 is kept for paths that are refused.
        EXPECT_EQ(p.parseDevicePath(c.path, &type), int(c.number)) << c.path;
        EXPECT_EQ(type, c.type) << c.path;
    }
    // A type without a device node gives an empty path, so a caller has to test for it before
    // opening anything.
    EXPECT_EQ(p.makeDevicePath(kStorageNone, 1), "");
}

// Each path breaks the form in its own way: a partition digit, no letter, a capital, no /dev/
// prefix, another driver, a second spelling of a number (sr01 for sr1, which would not survive the
// round trip) or trailing text. Eight letters mean more than 26^7, about 8.03 billion, and
// 99999999999 is larger still; neither fits the 32-bit number.
TEST(LinuxDevicePaths, AnythingButAWholeDiskOrCdromParsesAsNone)
{
    lnx::LinuxDevicePaths p;
    for (const char *path : {"/dev/sdb1", "/dev/sd", "/dev/sdB", "sdb", "/dev/sg1", "/dev/sr", "/dev/sr01",
                             "/dev/sr1a", "/dev/nvme0n1", "/dev/loop0", "/dev/sdabcdefgh",
                             "/dev/sr99999999999", "", "\\\\.\\PHYSICALDRIVE1"}) {
        std::uint32_t type = 99;
        // A refusal shows in both results: the return value is -1 and the type is overwritten with
        // kStorageNone, so a stale type from an earlier call cannot survive.
        EXPECT_EQ(p.parseDevicePath(path, &type), -1) << path;
        EXPECT_EQ(type, kStorageNone) << path;
    }
}

TEST(SgOutcome, MapsKernelResultsOntoTheTransportsCodes)
{
    using lnx::SgOutcome;
    // An outcome lists, in this order, the result of the ioctl, its errno, the SCSI status, the
    // host status, the driver status and, where given, the time taken and the timeout.
    const struct {
        const char *what;
        // A SCSI status means that the device replied. Check condition (0x02) and busy (0x08)
        // therefore count as transport success, and the caller must look at the status itself to
        // learn how the command ended.
        SgOutcome outcome;
        // Only kDidError turns into a timeout, and only once the time taken reaches the limit:
        // 10000 of 10000 is a timeout, 9999 is still an I/O error. A reset stays an I/O error even
        // at 12000 of 10000, and a kDidError whose times are left out is not taken for one that
        // has run out.
        std::uint32_t expected;
    } cases[] = {
        {"good", {0, 0, 0, 0, 0}, kErrorSuccess},
        {"check condition is an answer", {0, 0, 0x02, 0, lnx::kDriverSense}, kErrorSuccess},
        {"busy status is an answer", {0, 0, 0x08, 0, 0}, kErrorSuccess},
        {"transport error", {0, 0, 0, lnx::kDidError, 0}, kErrorIoDevice},
        {"reset", {0, 0, 0, lnx::kDidReset, 0}, kErrorIoDevice},
        {"abort", {0, 0, 0, lnx::kDidAbort, 0}, kErrorIoDevice},
        {"transport disrupted", {0, 0, 0, lnx::kDidTransportDisrupted, 0}, kErrorIoDevice},
        {"driver error without host error", {0, 0, 0, 0, 0x04}, kErrorIoDevice},
        {"timeout", {0, 0, 0, lnx::kDidTimeOut, 0}, kErrorSemTimeout},
        {"transport error once the timeout has run out (uas)",
         {0, 0, 0, lnx::kDidError, 0, 10004, 10000},
         kErrorSemTimeout},
        {"transport error at the timeout", {0, 0, 0, lnx::kDidError, 0, 10000, 10000}, kErrorSemTimeout},
        {"transport error before the timeout", {0, 0, 0, lnx::kDidError, 0, 9999, 10000}, kErrorIoDevice},
        {"reset once the timeout has run out", {0, 0, 0, lnx::kDidReset, 0, 12000, 10000}, kErrorIoDevice},
        {"device gone", {0, 0, 0, lnx::kDidNoConnect, 0}, kErrorDeviceNotConnected},
        {"errno ENODEV", {-1, ENODEV, 0, 0, 0}, kErrorDeviceNotConnected},
        {"errno ENXIO", {-1, ENXIO, 0, 0, 0}, kErrorDeviceNotConnected},
        {"errno EIO", {-1, EIO, 0, 0, 0}, kErrorGenFailure},
        {"errno EBUSY", {-1, EBUSY, 0, 0, 0}, kErrorGenFailure},
        {"errno EINTR", {-1, EINTR, 0, 0, 0}, kErrorGenFailure},
        {"errno ENOMEM", {-1, ENOMEM, 0, 0, 0}, kErrorGenFailure},
        {"errno EPERM", {-1, EPERM, 0, 0, 0}, kErrorAccessDenied},
        {"errno EACCES", {-1, EACCES, 0, 0, 0}, kErrorAccessDenied},
        {"errno EINVAL", {-1, EINVAL, 0, 0, 0}, kErrorInvalidParameter},
        {"errno EMSGSIZE", {-1, EMSGSIZE, 0, 0, 0}, kErrorInvalidParameter},
        {"errno ENOTTY", {-1, ENOTTY, 0, 0, 0}, kErrorNotSupported},
        {"errno ENOMEDIUM", {-1, ENOMEDIUM, 0, 0, 0}, kErrorNotReady},
        {"errno EROFS", {-1, EROFS, 0, 0, 0}, kErrorWriteProtect},
        {"failure without errno", {-1, 0, 0, 0, 0}, kErrorGenFailure},
        {"an errno wins over the header", {-1, ENODEV, 0, 0, 0}, kErrorDeviceNotConnected},
    };
    // The result is tested as one code per outcome; the text of the row is printed because several
    // rows expect the same code.
    for (const auto &c : cases)
        EXPECT_EQ(lnx::sg_result(c.outcome), c.expected) << c.what;
}

// The second argument of check_request is the largest transfer the device node takes. The accepted
// rows come first and each refused row then leaves the accepted range in one respect.
TEST(SgOutcome, RequestsTheKernelWouldRefuseAreCaughtBeforeSending)
{
    std::uint8_t cdb[16] = {0x12};
    std::uint8_t data[64];
    // The arguments are the four things the check depends on; the command bytes stay the same
    // throughout.
    auto req = [&](std::uint8_t cdbLength, std::uint32_t length, void *buf, std::uint8_t dir) {
        PassThroughRequest r;
        r.cdb = cdb;
        r.cdbLength = cdbLength;
        r.length = length;
        r.data = buf;
        r.direction = dir;
        return r;
    };
    // Six bytes is the shortest command accepted and sixteen the longest; 5 and 17 below are the
    // nearest values outside.
    EXPECT_EQ(lnx::check_request(req(6, 36, data, kDataIn), 64), kErrorSuccess);
    // A transfer of exactly the limit still passes, 64 of 64; the 65 below is the first to be
    // refused.
    EXPECT_EQ(lnx::check_request(req(16, 64, data, kDataOut), 64), kErrorSuccess);
    // No buffer is fine as long as no data is to be moved; the same null pointer with a length of
    // 8 is refused below.
    EXPECT_EQ(lnx::check_request(req(16, 0, nullptr, kDataIn), 64), kErrorSuccess);
    EXPECT_EQ(lnx::check_request(req(16, 65, data, kDataIn), 64), kErrorInvalidParameter);
    // A limit of 0 means that none is known, not that nothing may be sent, so even 1 MiB goes
    // through.
    EXPECT_EQ(lnx::check_request(req(16, 1 << 20, data, kDataIn), 0), kErrorSuccess) << "limit unknown";
    EXPECT_EQ(lnx::check_request(req(5, 0, nullptr, kDataIn), 64), kErrorInvalidParameter);
    EXPECT_EQ(lnx::check_request(req(17, 0, nullptr, kDataIn), 64), kErrorInvalidParameter);
    EXPECT_EQ(lnx::check_request(req(16, 8, nullptr, kDataIn), 64), kErrorInvalidParameter);
    // The length and buffer are good here, so the refusal can come only from a direction that is
    // not one of the known values.
    EXPECT_EQ(lnx::check_request(req(16, 8, data, 7), 64), kErrorInvalidParameter);
}

TEST(Uevents, OnlyDisksCdromsAndDiskPartitionsArrivingOrLeavingBecomeMessages)
{
    const struct {
        // The values are action, subsystem, device type, kernel name and sysfs path. All of them
        // count: sg1 is refused by its subsystem, loop0 and nvme0n1p1 by their names although they
        // are block devices, a change event by its action, and the last row because it has no path
        // to report.
        lnx::Uevent event;
        bool reported;
        bool arrival;
        std::uint32_t kind;
    } cases[] = {
        {{"add", "block", "disk", "sdb", "/sys/x/sdb"}, true, true, kNotifyDisk},
        {{"remove", "block", "disk", "sdb", "/sys/x/sdb"}, true, false, kNotifyDisk},
        {{"add", "block", "disk", "sr0", "/sys/x/sr0"}, true, true, kNotifyCdrom},
        {{"add", "block", "partition", "sdb1", "/sys/x/sdb/sdb1"}, true, true, kNotifyVolume},
        {{"remove", "block", "partition", "sdb1", "/sys/x/sdb/sdb1"}, true, false, kNotifyVolume},
        {{"change", "block", "disk", "sdb", "/sys/x/sdb"}, false, false, 0},
        {{"add", "block", "disk", "loop0", "/sys/x/loop0"}, false, false, 0},
        {{"add", "block", "partition", "nvme0n1p1", "/sys/x/p1"}, false, false, 0},
        {{"add", "scsi_generic", "", "sg1", "/sys/x/sg1"}, false, false, 0},
        {{"add", "block", "disk", "sdb", ""}, false, false, 0},
    };
    for (const auto &c : cases) {
        DeviceChange change;
        // A row classified wrongly ends the test here, before a change that was not filled in is
        // compared.
        ASSERT_EQ(lnx::classify_uevent(c.event, &change), c.reported)
            << c.event.action << " " << c.event.sysname;
        // For an event that is not reported the contents of the change carry no meaning, so they
        // are not looked at.
        if (!c.reported)
            continue;
        EXPECT_EQ(change.arrival, c.arrival);
        EXPECT_EQ(change.kind, c.kind);
        // The sysfs path becomes the interface path, which is the key by which the change filter
        // tells one interface from another.
        EXPECT_EQ(change.interfacePath, c.event.syspath);
    }
}

// The filter remembers for each path which way the last message went and admits only a message
// that reverses it, or the first one for a path.
TEST(Uevents, RepeatedArrivalsAndRemovalsOfOneInterfaceAreDropped)
{
    lnx::ChangeFilter filter;
    auto msg = [](bool arrival, const char *path) { return DeviceChange{arrival, kNotifyDisk, path}; };
    EXPECT_TRUE(filter.admit(msg(true, "a")));
    EXPECT_FALSE(filter.admit(msg(true, "a")));
    // The state is kept per path: the arrival of a does not hold back that of b.
    EXPECT_TRUE(filter.admit(msg(true, "b")));
    EXPECT_TRUE(filter.admit(msg(false, "a")));
    EXPECT_FALSE(filter.admit(msg(false, "a")));
    // The removal in between makes the same path new again, so a disk that is plugged back in is
    // reported.
    EXPECT_TRUE(filter.admit(msg(true, "a")));
    // A path without a record is not the same as one known to be gone; otherwise the removal of a
    // disk that was there from the start would be lost.
    EXPECT_TRUE(filter.admit(msg(false, "c"))) << "a removal of an interface present before the monitor";
}

// After an overflow of the monitor's buffer the present interfaces are
// compared with what the messages said: what left or came back unseen is
// reported, what did not change is not.
TEST(Uevents, AResyncReportsWhatChangedWhileMessagesWereLost)
{
    auto msg = [](bool arrival, const char *path, std::uint32_t kind = kNotifyDisk) {
        return DeviceChange{arrival, kind, path};
    };
    // The changes are joined into one string so that a single comparison covers their order as
    // well as their contents. In it a disk shows as kind 1 and a volume as kind 4.
    auto text = [](const std::vector<DeviceChange> &changes) {
        std::string out;
        for (const DeviceChange &c : changes)
            out += std::string(c.arrival ? "+" : "-") + c.interfacePath + "/" + std::to_string(c.kind) + " ";
        return out;
    };
    lnx::ChangeFilter filter;
    // The second argument marks one particular arrival at a path. A partition shares the mark of
    // its disk, as a1 does with a, and a resync compares these marks to notice a replacement at an
    // unchanged path.
    ASSERT_TRUE(filter.admit(msg(true, "a"), "1"));
    ASSERT_TRUE(filter.admit(msg(true, "a1", kNotifyVolume), "1"));
    ASSERT_TRUE(filter.admit(msg(true, "b"), "2"));
    ASSERT_TRUE(filter.admit(msg(true, "c"), "3"));
    // The removal leaves d on record as gone, so finding it present in the resync below counts as
    // an arrival.
    ASSERT_TRUE(filter.admit(msg(false, "d")));

    // a restarted unseen (a new disk at the same path, its partition with
    // it), b is unchanged, c left, d and e arrived.
    const std::vector<DeviceChange> changes = filter.resync({{msg(true, "a"), "7"},
                                                             {msg(true, "a1", kNotifyVolume), "7"},
                                                             {msg(true, "b"), "2"},
                                                             {msg(true, "d"), "8"},
                                                             {msg(true, "e"), "9"}});
    // Removals come before arrivals, so a receiver drops the old a before it meets the new one.
    // The mark of a went from 1 to 7 and gives both, b kept 2 and gives nothing, c is not in the
    // list and gives a removal only.
    EXPECT_EQ(text(changes), "-a/1 -a1/4 -c/1 +a/1 +a1/4 +d/1 +e/1 ");
    // The resync also updates the record, so the same list given again yields no change.
    EXPECT_TRUE(filter
                    .resync({{msg(true, "a"), "7"},
                             {msg(true, "a1", kNotifyVolume), "7"},
                             {msg(true, "b"), "2"},
                             {msg(true, "d"), "8"},
                             {msg(true, "e"), "9"}})
                    .empty())
        << "a second search finds nothing new";
    EXPECT_FALSE(filter.admit(msg(true, "e"), "9")) << "the resync's arrivals were admitted";
    // A removal needs no mark: the path alone finds the record that the resync made for e.
    EXPECT_TRUE(filter.admit(msg(false, "e")));
}

// The buffer holds a restart burst (with CAP_NET_ADMIN; without it the
// kernel caps it at net.core.rmem_max, and an overflow is met by a resync)
// and is never smaller than the one a plain libudev monitor gets.
TEST(Uevents, TheMonitorsBufferHoldsARestartBurstAndIsNeverLowered)
{
    lnx::LinuxNotifications monitor;
    // A size of 0 means that the monitor got no socket, as can happen in a container; then there
    // is nothing to measure.
    const long size = monitor.receiveBufferBytes();
    if (size == 0)
        GTEST_SKIP() << "no udev monitor socket here";
    udev *u = udev_new();
    udev_monitor *plain = u ? udev_monitor_new_from_netlink(u, "udev") : nullptr;
    // Stays 0 if no plain monitor can be opened, and the comparison with it then holds for any
    // size.
    int plainSize = 0;
    socklen_t length = sizeof plainSize;
    if (plain)
        ::getsockopt(udev_monitor_get_fd(plain), SOL_SOCKET, SO_RCVBUF, &plainSize, &length);
    udev_monitor_unref(plain);
    udev_unref(u);
    EXPECT_GE(size, plainSize);

    std::string rmemMax;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
    // With rmem_max at 212992, for instance, the cap is 425984. If the file cannot be read the cap
    // is 0, and an ordinary user is held to no lower bound here.
    const long cap = 2 * (rmemMax.empty() ? 0 : std::stol(rmemMax)); // the kernel counts twice the size asked
    const long burst = 2L * lnx::LinuxNotifications::kReceiveBufferBytes;
    // Root is expected to get the full burst regardless of the cap; anyone else gets the smaller
    // of the two.
    EXPECT_GE(size, ::geteuid() == 0 ? burst : std::min(cap, burst));
}

TEST(StationAccess, AdviceNamesWhatIsMissing)
{
    // The starting point is a USB disk whose sg node refuses access, with no rule, group or
    // membership in place. The cases add these one at a time, in the order in which the advice
    // asks for them.
    lnx::StationFacts unreachable;
    unreachable.sgDriverLoaded = true;
    unreachable.usbStorageDisks = {"/dev/sdb"};
    unreachable.unreachableNodes = {"/dev/sg1"};
    const struct {
        const char *what;
        lnx::StationFacts facts;
        const char *mentions; // empty: no advice
    } cases[] = {
        {"no rule file",
         [&] {
             // The group is missing here too, but the rule file is named first.
             auto f = unreachable;
             return f;
         }(),
         "70-mptool.rules is missing"},
        {"no group",
         [&] {
             auto f = unreachable;
             f.ruleInstalled = true;
             return f;
         }(),
         "groupadd mptool"},
        {"not in group",
         [&] {
             auto f = unreachable;
             f.ruleInstalled = f.groupExists = true;
             return f;
         }(),
         "usermod -aG mptool"},
        {"in group, still refused",
         [&] {
             // Nothing is left to install and the node still refuses, so the advice turns to the
             // group and mode of the node itself.
             auto f = unreachable;
             f.ruleInstalled = f.groupExists = f.inGroup = true;
             return f;
         }(),
         "group and mode"},
        {"sg not loaded, no rule",
         [&] {
             auto f = unreachable;
             // Without the driver there are no sg nodes that could refuse, so the list is emptied
             // and the driver is the only cause left.
             f.unreachableNodes.clear();
             f.sgDriverLoaded = false;
             return f;
         }(),
         "SCSI generic driver is not loaded"},
        {"sg not loaded, rule loads it on arrival",
         [&] {
             auto f = unreachable;
             f.unreachableNodes.clear();
             f.sgDriverLoaded = false;
             // The rule alone is enough to silence the advice, although group and membership are
             // still unset: the driver is loaded when a device arrives.
             f.ruleInstalled = true;
             return f;
         }(),
         ""},
        {"no devices yet, no rule, not root", lnx::StationFacts{}, "will not be reachable"},
        {"root without the rule",
         [] {
             lnx::StationFacts f;
             // Root needs neither rule nor group, so the same empty facts that bring a warning for
             // a normal user bring none here.
             f.root = true;
             return f;
         }(),
         ""},
        {"all in place",
         [&] {
             auto f = unreachable;
             f.unreachableNodes.clear();
             f.ruleInstalled = f.groupExists = f.inGroup = true;
             return f;
         }(),
         ""},
    };
    for (const auto &c : cases) {
        const std::string advice = lnx::access_advice(c.facts);
        // The empty text is found in any string, so a search would accept every advice; the case
        // without advice has to compare for equality.
        if (*c.mentions == '\0')
            EXPECT_EQ(advice, "") << c.what;
        else
            EXPECT_NE(advice.find(c.mentions), std::string::npos) << c.what << ": " << advice;
    }
    // The advice also names the refused node, not just the remedy.
    EXPECT_NE(lnx::access_advice(unreachable).find("/dev/sg1"), std::string::npos);
}
