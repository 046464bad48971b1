#include "tests/platform/simfixture.h"

#include <QThread>

#include <chrono>
#include <thread>

namespace
{

using namespace platform;
using simtest::SimLineTest;

const char *const kLine = R"(
# two controllers, an external hub with two devices, one more on the second root hub
controller root0 ports 2
controller root1 ports 4
hub ext at root0:2 ports 4
enclosure a at ext:3
enclosure b at ext:1
stick s at root1:4 disk=16M
)";

struct Seen {
    std::string node;
    std::string path; // device path of the last storage object, as the host finds it
};

// Walks the tree as the enumeration does: controllers, root hubs, ports in
// order, external hubs recursively, then each device's storage objects.
void walk_hub(UsbTree &tree, DeviceIo &io, const std::string &hub, std::vector<Seen> *seen)
{
    std::vector<UsbPort> ports;
    ASSERT_TRUE(tree.hubPorts(hub, &ports));
    for (const UsbPort &p : ports) {
        if (p.connection == kNoDeviceConnected)
            continue;
        if (p.isHub) {
            walk_hub(tree, io, p.hubName, seen);
            continue;
        }
        Seen s{p.deviceNode, {}};
        const auto below = tree.descendants(p.deviceNode);
        for (const StorageInterface &i : tree.storageInterfaces()) {
            if (std::find(below.begin(), below.end(), i.deviceNode) == below.end())
                continue;
            StorageNumber n;
            ASSERT_EQ(io.queryStorageNumber(i.interfacePath, &n), 0u) << i.interfacePath;
            s.path = WindowsDevicePaths().makeDevicePath(n.deviceType, n.deviceNumber);
        }
        seen->push_back(s);
    }
}

std::vector<Seen> walk(Backend &b)
{
    std::vector<Seen> seen;
    for (const std::string &c : b.usbTree().hostControllers()) {
        std::string hub;
        EXPECT_TRUE(b.usbTree().rootHub(c, &hub));
        walk_hub(b.usbTree(), b.deviceIo(), hub, &seen);
    }
    return seen;
}

TEST_F(SimLineTest, TreeWalkFindsDevicesInPortOrderWithTheirStorageObjects)
{
    auto b = build(kLine, [](const std::string &name, simtest::ScriptedDevice &d) {
        if (name == "a") // presents its CD-ROM next to its disk
            d.luns.push_back({kStorageCdrom, "SIMVEND", "SIM CDROM", "1.00"});
        if (name == "s")
            d.pid = 0x2000;
    });
    ASSERT_TRUE(b);
    const auto seen = walk(*b);
    ASSERT_EQ(seen.size(), 3u);
    // ext:1 (b), ext:3 (a), then the second controller's stick. Disk numbers
    // follow the line's order from 1 (0 is the station's disk); a device with
    // both objects is found by its CD-ROM, the last object listed.
    EXPECT_NE(seen[0].node.find("PID_1000"), std::string::npos);
    EXPECT_EQ(seen[0].path, "\\\\.\\PHYSICALDRIVE2");
    EXPECT_EQ(seen[1].path, "\\\\.\\CDROM0");
    EXPECT_EQ(seen[2].path, "\\\\.\\PHYSICALDRIVE3");
    EXPECT_NE(seen[2].node.find("PID_2000"), std::string::npos);

    // The system's lists: the station's disk first, disks before CD-ROMs per
    // device, every interface path lower case and answering its number.
    const auto disks = b->usbTree().interfacePaths(kStorageDisk);
    ASSERT_EQ(disks.size(), 4u);
    const std::uint32_t expect[] = {0, 1, 2, 3};
    for (std::size_t i = 0; i < disks.size(); ++i) {
        StorageNumber n;
        ASSERT_EQ(b->deviceIo().queryStorageNumber(disks[i], &n), 0u);
        EXPECT_EQ(n.deviceType, kStorageDisk);
        EXPECT_EQ(n.deviceNumber, expect[i]);
        std::string low = disks[i];
        std::transform(low.begin(), low.end(), low.begin(), ::tolower);
        EXPECT_EQ(disks[i], low);
    }
    EXPECT_EQ(b->usbTree().interfacePaths(kStorageCdrom).size(), 1u);

    // The empty ports of the hub are listed, not connected.
    std::vector<UsbPort> ports;
    std::string root;
    ASSERT_TRUE(b->usbTree().rootHub(b->usbTree().hostControllers()[0], &root));
    ASSERT_TRUE(b->usbTree().hubPorts(root, &ports));
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].connection, kNoDeviceConnected);
    EXPECT_TRUE(ports[1].isHub);
}

TEST_F(SimLineTest, OpenRules)
{
    auto b = build(kLine);
    ASSERT_TRUE(b);
    DeviceIo &io = b->deviceIo();
    NativeHandle h = kInvalidHandle;
    EXPECT_EQ(io.open("\\\\.\\PHYSICALDRIVE0", &h), kErrorAccessDenied);
    EXPECT_EQ(io.open("\\\\.\\PHYSICALDRIVE9", &h), kErrorFileNotFound);
    EXPECT_EQ(io.open("\\\\.\\CDROM0", &h), kErrorFileNotFound);
    EXPECT_EQ(io.open("nonsense", &h), kErrorFileNotFound);
    ASSERT_EQ(io.open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    AdapterProperty prop;
    ASSERT_EQ(io.queryAdapter(h, &prop), 0u);
    EXPECT_EQ(prop.alignmentMask, 3u);
    EXPECT_EQ(prop.srbType, 0);
    EXPECT_EQ(io.close(h), 0u);
    EXPECT_EQ(io.close(h), kErrorInvalidHandle);
    PassThroughResult r;
    const std::uint8_t cdb[6] = {0x00};
    EXPECT_EQ(io.passThrough(h, {cdb, 6}, &r), kErrorInvalidHandle);
}

TEST_F(SimLineTest, TransportOutcomesMapOntoTheCodesTheTransportRetries)
{
    const struct {
        sim::Transport transport;
        std::uint32_t code;
    } cases[] = {
        {sim::Transport::kTransientGeneral, kErrorGenFailure},
        {sim::Transport::kTransientIo, kErrorIoDevice},
        {sim::Transport::kGone, kErrorDeviceNotConnected},
    };
    auto b = build("controller r ports 1\nenclosure a at r:1 alignment=7\n");
    ASSERT_TRUE(b);
    auto &dev = *devices["a"];
    for (const auto &c : cases) {
        sim::CommandOutcome o;
        o.transport = c.transport;
        o.status = 2;
        o.sense = {0x70, 0, 5};
        dev.script.push_back(o);
    }
    // A command that takes longer than the caller allows times out (the
    // fast profile reports it without waiting).
    sim::CommandOutcome slow;
    slow.duration = std::chrono::seconds(11);
    dev.script.push_back(slow);
    sim::CommandOutcome check;
    check.status = 2;
    check.sense = {0x70, 0, 5, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20};
    dev.script.push_back(check);

    DeviceIo &io = b->deviceIo();
    NativeHandle h;
    ASSERT_EQ(io.open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    alignas(16) std::uint8_t buf[64] = {};
    const std::uint8_t cdb[16] = {0xE2};
    PassThroughRequest req{cdb, 16, buf, 64, kDataIn};
    for (const auto &c : cases) {
        PassThroughResult r;
        EXPECT_EQ(io.passThrough(h, req, &r), c.code);
        EXPECT_EQ(r.systemError, c.code);
        EXPECT_EQ(r.scsiStatus, 0); // a request that failed below the device carries no status
        EXPECT_EQ(r.sense[0], 0);
    }
    PassThroughResult r;
    EXPECT_EQ(io.passThrough(h, req, &r), kErrorSemTimeout);
    EXPECT_EQ(io.passThrough(h, req, &r), 0u);
    EXPECT_EQ(r.scsiStatus, 2);
    EXPECT_EQ(r.sense[12], 0x20);

    // The direct form needs a buffer aligned to the adapter's mask (7 here).
    req.direct = true;
    req.data = buf + 4;
    req.length = 32;
    EXPECT_EQ(io.passThrough(h, req, &r), kErrorInvalidParameter);
    req.data = buf + 8;
    EXPECT_EQ(io.passThrough(h, req, &r), 0u);
    req.direct = false;
    req.data = buf + 1;
    EXPECT_EQ(io.passThrough(h, req, &r), 0u);
    io.close(h);
}

TEST_F(SimLineTest, RestartBringsTheDeviceBackAsNewObjectsWithMessagesInTheGuiThread)
{
    auto b = build("controller r ports 2\nenclosure a at r:1\nenclosure b at r:2\n",
                   [](const std::string &name, simtest::ScriptedDevice &d) {
                       if (name == "a")
                           d.luns.push_back({kStorageCdrom, "SIMVEND", "SIM CDROM", "1.00"});
                   });
    ASSERT_TRUE(b);
    std::vector<DeviceChange> changes;
    bool offThread = false;
    b->notifications().setSink([&](const DeviceChange &c) {
        offThread |= QThread::currentThread() != QCoreApplication::instance()->thread();
        changes.push_back(c);
    });
    std::uint32_t err = 0;
    ASSERT_TRUE(b->notifications().start(kNotifyDisk | kNotifyCdrom, &err));
    const auto oldDisk = b->usbTree().interfacePaths(kStorageDisk).at(1);
    const auto oldCdrom = b->usbTree().interfacePaths(kStorageCdrom).at(0);

    DeviceIo &io = b->deviceIo();
    NativeHandle h;
    ASSERT_EQ(io.open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    // The restart comes from a worker thread, as in an update.
    std::thread worker([&] {
        const std::uint8_t cdb[16] = {0xE3, 0x30};
        PassThroughResult r;
        EXPECT_EQ(io.passThrough(h, {cdb, 16, nullptr, 0, kDataOut}, &r), 0u);
    });
    worker.join();
    // Nothing is delivered before this thread runs its events again.
    const auto restarted = std::chrono::steady_clock::now();

    // Gone at once: the handle fails, the port is empty, the paths are unknown.
    PassThroughResult r;
    const std::uint8_t inquiry[6] = {0x12, 0, 0, 0, 36, 0};
    std::uint8_t data[36];
    EXPECT_EQ(io.passThrough(h, {inquiry, 6, data, 36, kDataIn}, &r), kErrorDeviceNotConnected);
    AdapterProperty prop;
    EXPECT_EQ(io.queryAdapter(h, &prop), kErrorDeviceNotConnected);

    ASSERT_TRUE(simtest::spin_until([&] { return changes.size() >= 4; }));
    EXPECT_FALSE(offThread);
    ASSERT_EQ(changes.size(), 4u);
    const struct {
        bool arrival;
        std::uint32_t kind;
    } order[] = {{false, kNotifyDisk}, {false, kNotifyCdrom}, {true, kNotifyDisk}, {true, kNotifyCdrom}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(changes[i].arrival, order[i].arrival) << i;
        EXPECT_EQ(changes[i].kind, order[i].kind) << i;
    }
    EXPECT_EQ(changes[0].interfacePath, oldDisk);
    EXPECT_EQ(changes[1].interfacePath, oldCdrom);
    // Each change says when the line reported it, not when it was delivered.
    EXPECT_NE(changes[0].reportedAt, std::chrono::steady_clock::time_point{});
    EXPECT_LE(changes[0].reportedAt, restarted);
    EXPECT_LE(changes[1].reportedAt, restarted);
    EXPECT_GE(changes[2].reportedAt, changes[1].reportedAt);
    // A removal's path no longer answers, even with the device back.
    StorageNumber gone;
    EXPECT_EQ(io.queryStorageNumber(changes[0].interfacePath, &gone), kErrorFileNotFound);
    EXPECT_EQ(io.queryStorageNumber(changes[1].interfacePath, &gone), kErrorFileNotFound);

    // Back with new numbers: disk 3 (1 and 2 were handed out), CD-ROM 1.
    StorageNumber n;
    ASSERT_EQ(io.queryStorageNumber(changes[2].interfacePath, &n), 0u);
    EXPECT_EQ(n.deviceNumber, 3u);
    ASSERT_EQ(io.queryStorageNumber(changes[3].interfacePath, &n), 0u);
    EXPECT_EQ(n.deviceType, kStorageCdrom);
    EXPECT_EQ(n.deviceNumber, 1u);
    NativeHandle h2;
    EXPECT_EQ(io.open("\\\\.\\PHYSICALDRIVE1", &h2), kErrorFileNotFound);
    EXPECT_EQ(io.passThrough(h, {inquiry, 6, data, 36, kDataIn}, &r), kErrorDeviceNotConnected);
    ASSERT_EQ(io.open("\\\\.\\PHYSICALDRIVE3", &h2), 0u);
    EXPECT_EQ(io.passThrough(h2, {inquiry, 6, data, 36, kDataIn}, &r), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + 32, 4), "1.00");
    io.close(h2);
    io.close(h);
    EXPECT_EQ(devices["b"]->comebacks, 0);
}

TEST_F(SimLineTest, KindsNotStartedAreNotDeliveredAndADeviceThatNeverReturnsStaysGone)
{
    auto b = build("controller r ports 1\nenclosure a at r:1\n",
                   [](const std::string &, simtest::ScriptedDevice &d) { d.delay.reset(); });
    ASSERT_TRUE(b);
    std::vector<DeviceChange> changes;
    b->notifications().setSink([&](const DeviceChange &c) { changes.push_back(c); });
    std::uint32_t err = 0;
    ASSERT_TRUE(b->notifications().start(kNotifyCdrom, &err));
    NativeHandle h;
    ASSERT_EQ(b->deviceIo().open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    const std::uint8_t cdb[16] = {0xE3, 0x30};
    PassThroughResult r;
    ASSERT_EQ(b->deviceIo().passThrough(h, {cdb, 16, nullptr, 0, kDataOut}, &r), 0u);
    // Let everything queued so far run; nothing of kind disk may arrive.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    EXPECT_TRUE(changes.empty());
    EXPECT_EQ(devices["a"]->comebacks, 0);
    EXPECT_TRUE(b->usbTree().interfacePaths(kStorageDisk).size() == 1); // the station's disk only
    b->deviceIo().close(h);
}

} // namespace
