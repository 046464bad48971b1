// The USB tree, device I/O and volumes of the Linux backend, read from the
// checked-in sysfs tree and mount table.
#include "linuxfixture.h"

#include "platform/errors.h"
#include "platform/linux/linuxusbtree.h"
#include "platform/linux/linuxvolumes.h"
#include "platform/linux/sgdeviceio.h"
#include "platform/linux/sgoutcome.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>

using namespace platform;

namespace
{

// Paths relative to the fixture's device root; fixture_device() makes them absolute. The disk and
// the CD-ROM are two units of the same SCSI target, 4:0:0:0 and 4:0:0:1, so both sit behind the
// one USB device kBridge.
const std::string kBridge = "0000:00:14.0/usb1/1-1";
const std::string kBridgeDisk = kBridge + "/1-1:1.0/host4/target4:0:0/4:0:0:0/block/sdb";
const std::string kBridgeCdrom = kBridge + "/1-1:1.0/host4/target4:0:0/4:0:0:1/block/sr0";

// Each call builds a fresh tree that owns its lister, so no test sees state left by another.
lnx::LinuxUsbTree fixture_tree()
{
    return lnx::LinuxUsbTree(fixture_roots(), std::make_unique<lnx::SysfsLister>(fixture_roots().sysfs));
}

} // namespace

TEST(LinuxUsbTree, WalksControllersHubsAndPortsInAStableOrder)
{
    auto tree = fixture_tree();
    const auto controllers = tree.hostControllers();
    // Both buses of the first controller, each with its root hub.
    ASSERT_EQ(controllers, (std::vector<std::string>{fixture_device("0000:00:14.0/usb1"),
                                                     fixture_device("0000:00:14.0/usb3"),
                                                     fixture_device("0000:00:15.0/usb2")}));

    // hub and ports are reused for all the queries below, so the size checks also show that
    // hubPorts replaces the old content: usb3 leaves one entry, and usb1 must then give two, not
    // three.
    std::string hub;
    std::vector<UsbPort> ports;
    ASSERT_TRUE(tree.rootHub(controllers[1], &hub));
    ASSERT_TRUE(tree.hubPorts(hub, &ports));
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].connection, kNoDeviceConnected);

    ASSERT_TRUE(tree.rootHub(controllers[0], &hub));
    EXPECT_EQ(hub, fixture_device("0000:00:14.0/usb1"));
    ASSERT_TRUE(tree.hubPorts(hub, &ports));
    ASSERT_EQ(ports.size(), 2u);
    // Port indexes count from 1 while the vector counts from 0, so ports[0] is port 1.
    EXPECT_EQ(ports[0].index, 1u);
    EXPECT_EQ(ports[0].connection, kDeviceConnected);
    EXPECT_FALSE(ports[0].isHub);
    EXPECT_EQ(ports[0].deviceNode, fixture_device(kBridge));
    EXPECT_EQ(ports[0].description, "M.2 Enclosure");
    EXPECT_EQ(ports[1].connection, kNoDeviceConnected);
    EXPECT_EQ(ports[1].deviceNode, "");

    // Controller 2: an external hub, whose port 2 holds the stick.
    ASSERT_TRUE(tree.rootHub(controllers[2], &hub));
    ASSERT_TRUE(tree.hubPorts(hub, &ports));
    ASSERT_EQ(ports.size(), 1u);
    ASSERT_TRUE(ports[0].isHub);
    EXPECT_EQ(ports[0].hubName, fixture_device("0000:00:15.0/usb2/2-1"));
    ASSERT_TRUE(tree.hubPorts(ports[0].hubName, &ports));
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].connection, kNoDeviceConnected);
    EXPECT_EQ(ports[1].deviceNode, fixture_device("0000:00:15.0/usb2/2-1/2-1.2"));

    EXPECT_FALSE(tree.rootHub(fixture_device("0000:00:17.0"), &hub)) << "not a USB bus";
    EXPECT_FALSE(tree.rootHub(fixture_device(kBridge), &hub)) << "not a root hub";
    EXPECT_FALSE(tree.hubPorts(fixture_device(kBridge), &ports)) << "not a hub";
}

// Checks three views of the same storage nodes: the paths below a USB device, the list of storage
// interfaces, and the type, number and partition given for a path.
TEST(LinuxUsbTree, StorageObjectsBelowADeviceAndTheirNumbers)
{
    auto tree = fixture_tree();
    const auto below = tree.descendants(fixture_device(kBridge));
    // Compares whole paths, so finding sdb1 does not count as finding sdb.
    auto has = [&](const std::string &p) { return std::find(below.begin(), below.end(), p) != below.end(); };
    EXPECT_TRUE(has(fixture_device(kBridgeDisk)));
    EXPECT_TRUE(has(fixture_device(kBridgeCdrom)));
    EXPECT_TRUE(has(fixture_device(kBridgeDisk + "/sdb1")));
    EXPECT_FALSE(has(fixture_device(kBridge))) << "the node itself is not its own descendant";
    EXPECT_FALSE(has(fixture_device("0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda")))
        << "links (device, driver, port) are not followed";
    // A node that does not exist gives an empty list rather than an error.
    EXPECT_TRUE(tree.descendants(fixture_device("0000:00:14.0/usb1/gone")).empty());

    const auto storage = tree.storageInterfaces();
    // Reduced to path and kind so that one comparison covers content and order.
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto &s : storage) {
        EXPECT_EQ(s.deviceNode, s.interfacePath);
        got.emplace_back(s.interfacePath, s.kind);
    }
    // The order is part of the check: it follows the device paths (14.0, 15.0, 17.0), so sda comes
    // last despite its name. Partitions such as sdb1 are descendants but not interfaces of their
    // own.
    EXPECT_EQ(
        got, (std::vector<std::pair<std::string, std::uint32_t>>{
                 {fixture_device(kBridgeDisk), kStorageDisk},
                 {fixture_device(kBridgeCdrom), kStorageCdrom},
                 {fixture_device("0000:00:15.0/usb2/2-1/2-1.2/2-1.2:1.0/host5/target5:0:0/5:0:0:0/block/sdc"),
                  kStorageDisk},
                 {fixture_device("0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda"), kStorageDisk},
             }));
    EXPECT_EQ(tree.interfacePaths(kStorageCdrom), std::vector<std::string>{fixture_device(kBridgeCdrom)});

    // Only storage numbers are asked for here and no command is sent, so there is no registry to
    // pass.
    lnx::SgDeviceIo io(fixture_roots(), nullptr);
    // Disks and CD-ROMs are numbered separately: sdb is disk 1, sdc is disk 2 and sr0 is CD-ROM 0,
    // so a number means something only together with its type. A partition keeps its disk's
    // number, so sdb1 is disk 1, partition 1. Both sysfs paths and /dev names are accepted.
    const struct {
        std::string path;
        std::uint32_t error, type, number, partition;
    } numbers[] = {
        {fixture_device(kBridgeDisk), 0, kStorageDisk, 1, 0},
        {fixture_device(kBridgeDisk + "/sdb1"), 0, kStorageDisk, 1, 1},
        {fixture_device(kBridgeCdrom), 0, kStorageCdrom, 0, 0},
        {"/dev/sdc", 0, kStorageDisk, 2, 0},
        {"/dev/sdb1", 0, kStorageDisk, 1, 1},
        {"/dev/sdq", kErrorFileNotFound, 0, 0, 0},
        {fixture_device(kBridgeDisk + "/sdb2"), kErrorFileNotFound, 0, 0, 0}, // removed: gone from sysfs
        {fixture_device(kBridge), kErrorFileNotFound, 0, 0, 0},
    };
    for (const auto &c : numbers) {
        StorageNumber n;
        ASSERT_EQ(io.queryStorageNumber(c.path, &n), c.error) << c.path;
        // The number is checked only after success; for an error the code alone is expected.
        if (c.error)
            continue;
        EXPECT_EQ(n.deviceType, c.type) << c.path;
        EXPECT_EQ(n.deviceNumber, c.number) << c.path;
        EXPECT_EQ(n.partitionNumber, c.partition) << c.path;
    }
}

namespace
{

// Device nodes as plain files in a temp folder; the ioctl is scripted.
struct ScriptedSg {
    // The tests fill this by position, as {rc, err, status, host, driver, sense, data, resid}.
    // Reordering the fields or inserting one would silently change the meaning of the scripted
    // replies.
    struct Reply {
        int rc = 0, err = 0;
        std::uint8_t status = 0;
        std::uint16_t host = 0, driver = 0;
        std::vector<std::uint8_t> sense;
        std::vector<std::uint8_t> data; // what the device sends, from the buffer's start
        // Signed and passed on unchecked, so a test can script a residual that fits no transfer,
        // such as -1.
        int resid = 0;
    };
    // Used up from the front, one for each call. When none is left the call succeeds with good
    // status, no data and no residual.
    std::deque<Reply> replies;
    // Copies of the headers as they were sent. Their pointers still refer to the caller's buffers,
    // so only the plain fields can be relied on after the call.
    std::vector<sg_io_hdr_t> seen;
    // Covers all calls so far: a single call with SIGINT or SIGTERM unblocked turns it false for
    // good. It is also true when nothing was sent, so check seen as well.
    bool signalsBlocked = true;

    int operator()(int, sg_io_hdr_t *h)
    {
        sigset_t now;
        // With a null new set this only reads the calling thread's mask and changes nothing.
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        signalsBlocked = signalsBlocked && sigismember(&now, SIGINT) && sigismember(&now, SIGTERM);
        // Copied before the answer is filled in, so seen holds the request and not the reply.
        seen.push_back(*h);
        Reply r = replies.empty() ? Reply() : replies.front();
        if (!replies.empty())
            replies.pop_front();
        h->status = r.status;
        h->host_status = r.host;
        h->driver_status = r.driver;
        // Like the kernel, only the bytes sent are written: the rest of the
        // buffer keeps what it held.
        if (!r.data.empty())
            std::memcpy(h->dxferp, r.data.data(), std::min<std::size_t>(r.data.size(), h->dxfer_len));
        h->resid = r.resid;
        // The sense is cut to the room the caller offered, and sb_len_wr tells how many bytes of
        // it are valid.
        h->sb_len_wr = std::uint8_t(std::min<std::size_t>(r.sense.size(), h->mx_sb_len));
        if (h->sb_len_wr)
            std::memcpy(h->sbp, r.sense.data(), h->sb_len_wr);
        // Set last, so that none of the calls above can overwrite the value the caller reads after
        // a failure.
        errno = r.err;
        return r.rc;
    }
};

// Runs SgDeviceIo against the checked-in sysfs tree but with its own device folder, in which sg1
// belongs to sdb, sg2 to sr0 and sg3 to sdc. Tests can therefore delete a node or change its mode
// without touching the fixture.
class SgDeviceIoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/linux-sgio-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
        for (const char *n : {"sg1", "sg2", "sg3"})
            std::ofstream(m_dir + "/" + n) << "";
        m_roots = fixture_roots();
        m_roots.dev = m_dir;
        // The lambda refers to m_sg instead of copying it, so replies queued later in a test are
        // used and the recorded headers can be read back.
        m_io = std::make_unique<lnx::SgDeviceIo>(m_roots, &m_registry,
                                                 [this](int fd, sg_io_hdr_t *h) { return m_sg(fd, h); });
    }
    void TearDown() override
    {
        m_io.reset();
        std::system(("rm -rf '" + m_dir + "'").c_str());
    }
    std::string m_dir;
    lnx::SystemRoots m_roots;
    ScriptedSg m_sg;
    lnx::BridgeRegistry m_registry;
    // Declared last because it holds a pointer to m_registry and a callback into m_sg, and so must
    // not outlive them.
    std::unique_ptr<lnx::SgDeviceIo> m_io;
};

} // namespace

TEST_F(SgDeviceIoTest, SendsOnTheGenericNodeWithSignalsBlockedAndReportsTheAnswer)
{
    NativeHandle h = kInvalidHandle;
    // The caller names the disk; the file opened is its generic node, here sg1 in the temp folder.
    ASSERT_EQ(m_io->open("/dev/sdb", &h), kErrorSuccess);
    AdapterProperty prop;
    ASSERT_EQ(m_io->queryAdapter(h, &prop), kErrorSuccess);
    EXPECT_EQ(prop.alignmentMask, 0u); // the queue says 511; sg copies, so the caller's buffer needs none
    EXPECT_EQ(prop.srbType, 0);

    // The registry is keyed by the USB device, not by the disk node below it.
    const std::string usb = lnx::BridgeRegistry::identity(fixture_device(kBridge));
    std::uint8_t cdb[16] = {0xE2, 0x01};
    std::uint8_t data[512] = {};
    PassThroughRequest req;
    req.cdb = cdb;
    req.cdbLength = 16;
    req.data = data;
    req.length = sizeof data;
    req.direction = kDataIn;
    req.timeoutSeconds = 20;

    // A check condition is an answer: status and sense come back, the
    // device is not yet known as a bridge.
    m_sg.replies.push_back(
        {0, 0, 0x02, 0, lnx::kDriverSense, {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x20}, {}, 512});
    PassThroughResult res;
    // Success means that the device answered; whether it accepted the command is told by
    // scsiStatus.
    EXPECT_EQ(m_io->passThrough(h, req, &res), kErrorSuccess);
    EXPECT_EQ(res.scsiStatus, 0x02);
    EXPECT_EQ(res.sense[2], 0x05);
    EXPECT_EQ(res.sense[12], 0x20);
    // The scripted sense has 13 bytes, 0 to 12, so byte 13 was never sent and must read as zero.
    EXPECT_EQ(res.sense[13], 0);
    EXPECT_FALSE(m_registry.answered(usb));

    m_sg.replies.push_back({});
    EXPECT_EQ(m_io->passThrough(h, req, &res), kErrorSuccess);
    // res still held 0x02 from the call before, so this also shows that the result is overwritten.
    EXPECT_EQ(res.scsiStatus, 0);
    EXPECT_FALSE(m_registry.answered(usb)) << "a good vendor read of another command proves nothing";

    ASSERT_EQ(m_sg.seen.size(), 2u);
    // A reference into a vector that grows with each call, so it must not be used after the next
    // passThrough.
    const sg_io_hdr_t &sent = m_sg.seen[0];
    EXPECT_EQ(sent.interface_id, 'S');
    EXPECT_EQ(sent.dxfer_direction, SG_DXFER_FROM_DEV);
    EXPECT_EQ(sent.dxfer_len, 512u);
    EXPECT_EQ(sent.cmd_len, 16);
    // The request counts seconds and the header milliseconds: 20 * 1000.
    EXPECT_EQ(sent.timeout, 20000u);
    EXPECT_EQ(sent.mx_sb_len, kSenseLength);
    EXPECT_TRUE(m_sg.signalsBlocked);

    req.direction = kDataOut;
    // With no bytes to move, the direction sent is "none" although the request says out.
    req.length = 0;
    // The ioctl returns 0 and the SCSI status is good, but the host status reports a failed
    // transport, so the call must still fail.
    m_sg.replies.push_back({0, 0, 0, lnx::kDidError, 0, {}, {}, 0});
    EXPECT_EQ(m_io->passThrough(h, req, &res), kErrorIoDevice);
    EXPECT_EQ(m_sg.seen.back().dxfer_direction, SG_DXFER_NONE);
    // Here the ioctl itself fails, and the error is chosen from errno.
    m_sg.replies.push_back({-1, ENODEV, 0, 0, 0, {}, {}, 0});
    EXPECT_EQ(m_io->passThrough(h, req, &res), kErrorDeviceNotConnected);
    EXPECT_EQ(res.scsiStatus, 0);

    EXPECT_EQ(m_io->close(h), kErrorSuccess);
    EXPECT_EQ(m_io->close(h), kErrorInvalidHandle);
    EXPECT_EQ(m_io->passThrough(h, req, &res), kErrorInvalidHandle);
}

// The chip-ID read: register read 0xA2 of the hardware-ID register, 4 bytes.
std::array<std::uint8_t, 16> chip_id_cdb(std::uint32_t address = 0xB35000C8)
{
    std::array<std::uint8_t, 16> cdb{0xE2, 0, 0, 0, 0xA2};
    // The address goes out low byte first in bytes 8 to 11: 0xB35000C8 becomes C8 00 50 B3.
    for (int i = 0; i < 4; ++i)
        cdb[8 + i] = std::uint8_t(address >> (8 * i));
    cdb[12] = 4;
    return cdb;
}

// Runs the chip-ID read with differing replies and checks the residual, the buffer and the
// registry mark after each. The mark needs good status, all four bytes, one of the accepted
// register addresses and a known hardware ID.
TEST_F(SgDeviceIoTest, AShortAnswerCarriesItsResidualAndOnlyAFullChipIdReplyMarksABridge)
{
    // The register value is 0xA0010002 sent low byte first, so the hardware ID is in the last two
    // bytes; 34 12 in a case below reads as 0x1234.
    const std::vector<std::uint8_t> hwA001 = {0x02, 0x00, 0x01, 0xA0}; // hardware ID 0xA001, revision 2
    struct Case {
        const char *name;
        std::array<std::uint8_t, 16> cdb;
        ScriptedSg::Reply reply;
        std::uint32_t residual;
        std::vector<std::uint8_t> buffer; // after the call
        bool marked;
    };
    // The buffer starts as EE EE EE EE. For "two bytes" the device writes 02 00 and leaves a
    // residual of 2, so the last two bytes are cleared, giving 02 00 00 00. A residual of -1
    // counts as nothing received: it is reported as 4 and even the bytes written are cleared.
    // After a check condition the buffer is left alone.
    const Case cases[] = {
        {"full reply", chip_id_cdb(), {0, 0, 0, 0, 0, {}, hwA001, 0}, 0, hwA001, true},
        {"full reply, newer register block",
         chip_id_cdb(0xB37000C8),
         {0, 0, 0, 0, 0, {}, hwA001, 0},
         0,
         hwA001,
         true},
        {"two bytes and good status",
         chip_id_cdb(),
         {0, 0, 0, 0, 0, {}, {0x02, 0x00}, 2},
         2,
         {0x02, 0, 0, 0},
         false},
        {"no byte and good status", chip_id_cdb(), {0, 0, 0, 0, 0, {}, {}, 4}, 4, {0, 0, 0, 0}, false},
        {"a residual out of range", chip_id_cdb(), {0, 0, 0, 0, 0, {}, hwA001, -1}, 4, {0, 0, 0, 0}, false},
        {"a hardware ID of no bridge",
         chip_id_cdb(),
         {0, 0, 0, 0, 0, {}, {0x02, 0x00, 0x34, 0x12}, 0},
         0,
         {0x02, 0x00, 0x34, 0x12},
         false},
        {"another register", chip_id_cdb(0xB35000C4), {0, 0, 0, 0, 0, {}, hwA001, 0}, 0, hwA001, false},
        {"check condition",
         chip_id_cdb(),
         {0, 0, 0x02, 0, lnx::kDriverSense, {0x70, 0, 5}, {}, 4},
         4,
         {0xEE, 0xEE, 0xEE, 0xEE},
         false},
    };
    const std::string usb = lnx::BridgeRegistry::identity(fixture_device(kBridge));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A new registry for each case, as the mark set by the first case would otherwise show up
        // in those that expect none.
        lnx::BridgeRegistry registry;
        lnx::SgDeviceIo io(m_roots, &registry, [this](int fd, sg_io_hdr_t *h) { return m_sg(fd, h); });
        NativeHandle h = kInvalidHandle;
        ASSERT_EQ(io.open("/dev/sdb", &h), kErrorSuccess);
        std::vector<std::uint8_t> buffer(4, 0xEE); // stale bytes of an earlier answer
        PassThroughRequest req;
        req.cdb = c.cdb.data();
        req.cdbLength = 16;
        req.data = buffer.data();
        req.length = 4;
        req.direction = kDataIn;
        m_sg.replies.push_back(c.reply);
        PassThroughResult res;
        EXPECT_EQ(io.passThrough(h, req, &res), kErrorSuccess);
        EXPECT_EQ(res.residual, c.residual);
        EXPECT_EQ(buffer, c.buffer) << "after good status the bytes not sent are zero, not the stale ones";
        EXPECT_EQ(registry.answered(usb), c.marked);
        EXPECT_EQ(io.close(h), kErrorSuccess);
    }
}

TEST_F(SgDeviceIoTest, AnOversizeTransferIsRefusedWithoutReachingTheDevice)
{
    NativeHandle h = kInvalidHandle;
    ASSERT_EQ(m_io->open("/dev/sr0", &h), kErrorSuccess);
    // Sized for the longer request, so both lengths below stay inside the buffer.
    std::vector<std::uint8_t> big((1u << 20) + 512);
    std::uint8_t cdb[16] = {0xE3};
    PassThroughRequest req;
    req.cdb = cdb;
    req.cdbLength = 16;
    req.data = big.data();
    req.direction = kDataOut;
    PassThroughResult res;
    // The limit is inclusive: 1024 * 1024 = 1048576 bytes still pass, and one sector more is
    // refused.
    req.length = 1u << 20; // max_hw_sectors_kb 1024
    EXPECT_EQ(m_io->passThrough(h, req, &res), kErrorSuccess);
    req.length = (1u << 20) + 512;
    EXPECT_EQ(m_io->passThrough(h, req, &res), kErrorInvalidParameter);
    // Only the first request arrived; the refused one was stopped before the ioctl.
    EXPECT_EQ(m_sg.seen.size(), 1u);
    EXPECT_EQ(m_io->close(h), kErrorSuccess);
}

// The queue attributes are decimal numbers; anything else is unknown (no
// limit known, the drivers' usual alignment) rather than what strtoul makes
// of a sign, a NUL or a number too large for the multiplication.
TEST_F(SgDeviceIoTest, QueueAttributesAreReadAsPlainDecimals)
{
    const std::string queue = m_dir + "/block/queue";
    ASSERT_EQ(std::system(("mkdir -p '" + queue + "'").c_str()), 0);
    // Each text goes into both attributes. "120" gives 120 * 1024 = 122880 bytes and mask 120.
    // 262144 KiB is exactly 256 MiB and is cut to 512 bytes less, while the same number is too
    // large for a mask and gives 511. A limit of 0 stands for "unknown", so "0" and unreadable
    // text differ only in the mask.
    const struct {
        // A std::string, because two cases contain a NUL and need their length given explicitly.
        std::string text;
        std::uint64_t limit;
        std::uint32_t mask;
    } cases[] = {
        {"120\n", 120u * 1024, 120},
        {"0", 0, 0},
        {"262144", (256ull << 20) - 512, 511}, // capped at the sg driver's limit
        {"-1", 0, 511},
        {std::string("\0", 1), 0, 511},
        {std::string("12\0junk", 7), 0, 511},
        {" 12", 0, 511},
        {"18014398509481985", (256ull << 20) - 512, 511}, // times 1024 wraps to 1024
        {"99999999999999999999", 0, 511},                  // past 64 bits
    };
    for (const auto &c : cases) {
        // Each temporary stream truncates the old file and closes at the end of the statement, so
        // the text is on disk before it is read back.
        for (const char *name : {"/max_hw_sectors_kb", "/dma_alignment"})
            std::ofstream(queue + name, std::ios::binary) << c.text;
        EXPECT_EQ(lnx::max_transfer_bytes(m_dir + "/block"), c.limit) << c.text;
        EXPECT_EQ(lnx::dma_alignment_mask(m_dir + "/block"), c.mask) << c.text;
    }
}

TEST_F(SgDeviceIoTest, OpeningMapsMissingNodesAndPermissions)
{
    // Starts with a value other than kInvalidHandle, to show that a failed open resets it.
    NativeHandle h = 42;
    EXPECT_EQ(m_io->open("/dev/sdq", &h), kErrorFileNotFound);
    EXPECT_EQ(h, kInvalidHandle);
    EXPECT_EQ(m_io->open("/dev/sdb1", &h), kErrorFileNotFound) << "partitions take no pass-through";
    // sdc is still listed in sysfs; only its generic node is gone, which must give the same error
    // as an unknown disk.
    std::remove((m_dir + "/sg3").c_str());
    EXPECT_EQ(m_io->open("/dev/sdc", &h), kErrorFileNotFound) << "node gone";
    // Root passes the mode check, so the refusal can be seen only as another user. Mode 0400 still
    // lets the owner read, so it is the missing write permission that makes the open fail.
    if (::geteuid() != 0) {
        ::chmod((m_dir + "/sg1").c_str(), 0400);
        EXPECT_EQ(m_io->open("/dev/sdb", &h), kErrorAccessDenied);
    }
}

TEST(LinuxVolumes, TheDriveIsTheMountPointOfTheDisksVolume)
{
    lnx::LinuxVolumes volumes(fixture_roots());
    // Starts with old text, so that the empty string after the failed lookup of sdc shows that the
    // output is cleared.
    std::string drive = "stale";
    ASSERT_TRUE(volumes.driveOfDisk("/dev/sdb", &drive));
    EXPECT_EQ(drive, "/media/op/SSD DATA") << "matched by device number, the escape undone";
    EXPECT_FALSE(volumes.driveOfDisk("/dev/sdc", &drive));
    EXPECT_EQ(drive, "");
    ASSERT_TRUE(volumes.driveOfDisk("/dev/sda", &drive));
    EXPECT_EQ(drive, "/boot/efi") << "the first partition with a mount";
    EXPECT_FALSE(volumes.driveOfDisk("/dev/sdb1", &drive)) << "a partition is not a disk path";

    VolumeInfo info;
    ASSERT_TRUE(volumes.volumeInfo("/media/op/SSD DATA", &info));
    EXPECT_TRUE(info.haveInfo);
    EXPECT_EQ(info.fileSystem, "exFAT") << "from the mount table when the node cannot be probed";
    EXPECT_TRUE(info.readOnly) << "mounted ro";
    // A path that is not a mount point gets no answer, and neither does the empty string that a
    // failed driveOfDisk leaves behind.
    EXPECT_FALSE(volumes.volumeInfo("/media/op/other", &info));
    EXPECT_FALSE(volumes.volumeInfo("", &info));
}
