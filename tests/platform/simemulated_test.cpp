/*
 * Runs simulated lines whose devices are full enclosure emulators and looks at them from both
 * sides: through device I/O and notifications, as a host would, and directly through the emulated
 * enclosure. A test describes its line as text, builds a SimBackend over a temporary folder, sends
 * SCSI commands and then compares status, events and emulator state. The folder outlives a
 * backend, so building twice in one test acts out a second run of the program. The option table at
 * the end needs no line and calls the option parser directly.
 */
#include "platform/sim/demoline.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/enclosureoptions.h"
#include "tests/bridge/capturedlog.h"
#include "tests/platform/simfixture.h"

#include <QDir>

#include <algorithm>
#include <filesystem>

namespace
{

using namespace platform;

class EmulatedLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        simtest::app();
        ASSERT_TRUE(m_dir.isValid());
    }
    // Calls within one test share the same folder, so a later build finds the state an earlier one
    // saved. A refused line text is recorded as a failure and gives a null pointer, which the
    // caller must check before use.
    std::unique_ptr<sim::SimBackend> build(const std::string &text)
    {
        std::string error;
        auto b = sim::SimBackend::create(text, folder(), sim::emulated_device_factory(), &error);
        EXPECT_TRUE(b) << error;
        return b;
    }
    std::string folder() const { return m_dir.path().toStdString() + "/line"; }
    // `name` must be a device of this line that the factory made as an EmulatedDevice. The
    // reference is into the backend's own device and must not be used after `b` is gone.
    static emu::Enclosure &enclosure(sim::SimBackend &b, const std::string &name)
    {
        return dynamic_cast<sim::EmulatedDevice *>(b.line().device(name))->enclosure();
    }

private:
    QTemporaryDir m_dir;
};

// A standard INQUIRY through the seam; the revision field, or the error.
std::string revision_of(DeviceIo &io, const std::string &path)
{
    NativeHandle h;
    if (std::uint32_t rc = io.open(path, &h))
        return "open " + std::to_string(rc);
    // Byte 4 is the allocation length, 36 bytes, which is just enough to reach the revision field
    // at bytes 32 to 35.
    const std::uint8_t cdb[12] = {0x12, 0, 0, 0, 36};
    std::uint8_t data[36] = {};
    PassThroughResult r;
    const std::uint32_t rc = io.passThrough(h, {cdb, 12, data, 36, kDataIn}, &r);
    // Closed before the results are judged, so neither return below leaves the handle open.
    io.close(h);
    // The two numbers fail separately: `rc` is the transport's error, scsiStatus the device's own
    // answer. A delivered command that the device rejects with status 2 reads "inquiry 0/2".
    if (rc || r.scsiStatus)
        return "inquiry " + std::to_string(rc) + "/" + std::to_string(r.scsiStatus);
    return std::string(reinterpret_cast<char *>(data) + 32, 4);
}

std::string fast(std::string text)
{
    // The newlines on both sides make this match a whole line, not a part of a longer one. If the
    // line is absent the test fails and the text comes back unchanged.
    const std::string from = "\nprofile realistic\n";
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos)
        text.replace(at, from.size(), "\nprofile fast\n");
    return text;
}

TEST_F(EmulatedLineTest, DemoLineHoldsFourBridgesInTheirStatesAndAForeignStick)
{
    auto b = build(fast(sim::demo_line_text()));
    ASSERT_TRUE(b);
    const struct {
        const char *name;
        emu::BootMode mode;
        bool opal;
    } bridges[] = {
        {"current", emu::BootMode::Normal, true},
        {"old", emu::BootMode::Normal, false},
        {"golden", emu::BootMode::Golden, false},
        {"blank", emu::BootMode::Rom, false},
    };
    for (const auto &c : bridges) {
        emu::Enclosure &e = enclosure(*b, c.name);
        EXPECT_TRUE(e.present()) << c.name;
        EXPECT_EQ(e.mode(), c.mode) << c.name;
        EXPECT_EQ(e.config().opal.present, c.opal) << c.name;
    }
    EXPECT_NE(enclosure(*b, "current").ic_uuid(), enclosure(*b, "old").ic_uuid());
    EXPECT_FALSE(enclosure(*b, "stick").config().bridge);

    // Through the seam: five disks after the station's own, the bridges (one
    // series) with its revision, the stick with another.
    const auto disks = b->usbTree().interfacePaths(kStorageDisk);
    ASSERT_EQ(disks.size(), 6u);
    const std::string revisions[] = {"1.00", "1.00", "1.00", "1.00", "5.00"};
    // Disk 0 is the station's own, so counting starts at 1 and disk n is compared with entry n -
    // 1; disk 5 is the stick with "5.00".
    for (std::uint32_t n = 1; n <= 5; ++n)
        EXPECT_EQ(revision_of(b->deviceIo(), b->paths().makeDevicePath(kStorageDisk, n)), revisions[n - 1])
            << n;
}

TEST_F(EmulatedLineTest, RestartCommandMovesTheEnclosureToANewDiskNumber)
{
    auto b = build("controller r ports 1\nenclosure a at r:1 firmware=current\n");
    ASSERT_TRUE(b);
    std::vector<DeviceChange> changes;
    b->notifications().setSink([&](const DeviceChange &c) { changes.push_back(c); });
    std::uint32_t err = 0;
    b->notifications().start(kNotifyDisk | kNotifyCdrom, &err);

    NativeHandle h;
    ASSERT_EQ(b->deviceIo().open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    AdapterProperty prop;
    ASSERT_EQ(b->deviceIo().queryAdapter(h, &prop), 0u);
    // A mask of 3 asks for data buffers aligned to 4 bytes.
    EXPECT_EQ(prop.alignmentMask, 3u);
    // Vendor write 0x30 (restart) with one data byte, as the host lays it out.
    std::uint8_t cdb[16] = {0xE3, 0, 0, 0, 0x30};
    // Byte 12 holds the transfer length and has to agree with the one byte passed as data.
    cdb[12] = 1;
    std::uint8_t one = 0;
    PassThroughResult r;
    b->deviceIo().passThrough(h, {cdb, 16, &one, 1, kDataOut}, &r);
    // The enclosure leaves the bus as part of the command, before the event loop has run.
    EXPECT_FALSE(enclosure(*b, "a").present());
    const std::uint8_t inquiry[12] = {0x12, 0, 0, 0, 36};
    std::uint8_t data[36];
    // The handle still belongs to the device that left, so a command on it fails in the transport
    // and not with a SCSI status.
    EXPECT_EQ(b->deviceIo().passThrough(h, {inquiry, 12, data, 36, kDataIn}, &r), kErrorDeviceNotConnected);

    // Events are delivered while the loop runs. Waiting for two and then asserting exactly two
    // also catches an extra event that came with them.
    ASSERT_TRUE(simtest::spin_until([&] { return changes.size() >= 2; }));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_FALSE(changes[0].arrival);
    EXPECT_TRUE(changes[1].arrival);
    StorageNumber n;
    // The path in the arrival event leads to the new number: the disk was 1 and is now 2, so a
    // host cannot go on using the old path.
    ASSERT_EQ(b->deviceIo().queryStorageNumber(changes[1].interfacePath, &n), 0u);
    EXPECT_EQ(n.deviceNumber, 2u);
    EXPECT_EQ(revision_of(b->deviceIo(), "\\\\.\\PHYSICALDRIVE2"), "1.00");
    // One attach at power-up and one after the restart.
    EXPECT_EQ(enclosure(*b, "a").attach_count(), 2u);
    b->deviceIo().close(h);
}

TEST_F(EmulatedLineTest, AnEnclosureKeepsItsStateBetweenRuns)
{
    {
        // With no firmware installed the bridge starts in its ROM. The inner block destroys this
        // backend before the second one opens the same folder.
        auto b = build("controller r ports 1\nenclosure a at r:1 firmware=none\n");
        ASSERT_TRUE(b);
        EXPECT_EQ(enclosure(*b, "a").mode(), emu::BootMode::Rom);
    }
    // The saved flash wins over what the line would install at a first power-up.
    auto b = build("controller r ports 1\nenclosure a at r:1 firmware=current\n");
    ASSERT_TRUE(b);
    EXPECT_EQ(enclosure(*b, "a").mode(), emu::BootMode::Rom);
    EXPECT_TRUE(QDir(QString::fromStdString(folder() + "/a/bridge")).exists("flash.bin"));
}

TEST_F(EmulatedLineTest, WhatTheEmulatorLogsReachesTheHostLog)
{
    const std::string text = "controller r ports 1\nenclosure a at r:1 firmware=current\n";
    // The backend is a temporary and is gone after this statement; what remains is the flash.bin
    // it saved, which the next line shortens.
    ASSERT_TRUE(build(text));
    std::filesystem::resize_file(folder() + "/a/bridge/flash.bin", 1000); // a state file cut short
    // Capturing must begin before the second build, because the message is logged while the
    // enclosure is being constructed.
    CapturedLog log;
    auto b = build(text);
    ASSERT_TRUE(b);
    EXPECT_TRUE(log.contains("Enclosure::Enclosure")) << log.all();
    EXPECT_TRUE(log.contains("flash.bin has 1000 bytes")) << log.all();
    // The state that could not be read is not used: the line's firmware runs.
    EXPECT_EQ(enclosure(*b, "a").mode(), emu::BootMode::Normal);
}

TEST_F(EmulatedLineTest, TransportFaultsOfTheScriptReachTheHostAsSystemErrors)
{
    // Each fault names an opcode in hex, which command of that kind it hits, and the failure. The
    // first three INQUIRYs therefore fail in three different ways and the fourth succeeds.
    auto b = build(
        "controller r ports 1\n"
        "enclosure a at r:1 fault=command:12:1:general fault=command:12:2:io fault=command:12:3:status\n");
    ASSERT_TRUE(b);
    NativeHandle h;
    ASSERT_EQ(b->deviceIo().open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    const std::uint8_t inquiry[12] = {0x12, 0, 0, 0, 36};
    std::uint8_t data[36];
    PassThroughResult r;
    EXPECT_EQ(b->deviceIo().passThrough(h, {inquiry, 12, data, 36, kDataIn}, &r), kErrorGenFailure);
    EXPECT_EQ(b->deviceIo().passThrough(h, {inquiry, 12, data, 36, kDataIn}, &r), kErrorIoDevice);
    EXPECT_EQ(b->deviceIo().passThrough(h, {inquiry, 12, data, 36, kDataIn}, &r), 0u);
    // Here the transport succeeds and the device reports the failure: status 2 is CHECK CONDITION,
    // and sense key 4 in the low half of sense byte 2 is HARDWARE ERROR.
    EXPECT_EQ(r.scsiStatus, 2);
    EXPECT_EQ(r.sense[2] & 0x0F, 0x04);
    EXPECT_EQ(b->deviceIo().passThrough(h, {inquiry, 12, data, 36, kDataIn}, &r), 0u);
    EXPECT_EQ(r.scsiStatus, 0);
    b->deviceIo().close(h);
}

TEST_F(EmulatedLineTest, AShortAnswerComesBackWithItsResidualAndZerosPastIt)
{
    auto b = build("controller r ports 1\nenclosure a at r:1 fault=command:E2/A2:1:short=2\n");
    ASSERT_TRUE(b);
    NativeHandle h;
    ASSERT_EQ(b->deviceIo().open("\\\\.\\PHYSICALDRIVE1", &h), 0u);
    // The hardware-ID register: 4 bytes asked, 2 sent, good status.
    const std::uint8_t read[16] = {0xE2, 0, 0, 0, 0xA2, 0, 0, 0, 0xC8, 0x00, 0x50, 0xB3, 4};
    // Filled with a non-zero pattern so that the zeros expected in bytes 2 and 3 must have been
    // written by the read. The residual is the 4 bytes asked less the 2 sent.
    std::uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    PassThroughResult r;
    EXPECT_EQ(b->deviceIo().passThrough(h, {read, 16, data, 4, kDataIn}, &r), 0u);
    EXPECT_EQ(r.scsiStatus, 0);
    EXPECT_EQ(r.residual, 2u);
    EXPECT_EQ(data[2], 0);
    EXPECT_EQ(data[3], 0);
    // Refilled so that the second read has to replace byte 3 itself.
    std::fill(std::begin(data), std::end(data), 0xEE);
    EXPECT_EQ(b->deviceIo().passThrough(h, {read, 16, data, 4, kDataIn}, &r), 0u);
    EXPECT_EQ(r.residual, 0u) << "the fault hits one command";
    EXPECT_NE(data[3], 0xEE);
    b->deviceIo().close(h);
}

TEST(EnclosureOptions, ReadsOrRefusesEachOption)
{
    // Accepted and refused forms stand side by side to mark the limits: eight hex digits of uuid
    // pass and nine do not, and the occurrence count of a fault starts at 1, so "command:E3:0:io"
    // is refused.
    const struct {
        const char *key;
        const char *value;
        bool ok;
    } cases[] = {
        {"model", "19", true},
        {"model", "5", false},
        {"model", "x", false},
        {"firmware", "golden", true},
        {"firmware", "newest", false},
        {"opal", "lockedout", true},
        {"opal", "maybe", false},
        {"uuid", "DEADBEEF", true},
        {"uuid", "1DEADBEEF", false},
        {"link", "usb2", true},
        {"link", "usb1", false},
        {"maxtransfer", "128K", true},
        {"flashid", "1740EF00", true},
        {"flashid", "1740EF", false},
        {"efuse", "10:AA", true},
        {"efuse", "10", false},
        {"fault", "command:E3/11:3:io", true},
        {"fault", "command:any:1:gone:2", true},
        {"fault", "command:E3:0:io", false},
        {"fault", "command:E3:1:weird", false},
        {"fault", "command:E2/A2:1:short=2:100", true},
        {"fault", "command:E2/A2:1:short=", false},
        {"fault", "powercut:4:100:never", true},
        {"fault", "powercut:0", false},
        {"fault", "powercut:command:412:seed=7", true},
        {"fault", "powercut:page:1:never", true},
        {"fault", "powercut:torn:1", false},
        {"fault", "restart:1:golden", true},
        {"fault", "restart:1:never", true},
        {"fault", "restart:1:sideways", false},
        {"fault", "corrupt:2000:4096:2", true},
        {"fault", "corrupt:2000:0:2", false},
        {"fault", "pagehalf:2:erased", true},
        {"fault", "pagehalf:1:garbled", true},
        {"fault", "pagehalf:0:erased", false},
        {"fault", "pagehalf:1:torn", false},
        {"state", "memory", true},
        {"state", "disk", false},
        {"colour", "red", false},
    };
    sim::DeviceContext ctx;
    ctx.folder = "/nonexistent";
    ctx.diskSize = 1 << 20;
    for (const auto &c : cases) {
        // A fresh device for every row keeps one row's option from affecting the next.
        sim::LineDevice d;
        d.name = "a";
        d.lineNumber = 7;
        d.options = {{c.key, c.value}};
        emu::EnclosureConfig config;
        std::string error;
        EXPECT_EQ(sim::enclosure_config(d, ctx, &config, &error), c.ok) << c.key << "=" << c.value;
        if (!c.ok) {
            // A refusal must quote the device's line number, so that a mistake in a line text can
            // be found.
            EXPECT_NE(error.find("line 7"), std::string::npos) << error;
        }
    }
    // The bridge's state goes to the device's folder unless kept in memory.
    sim::LineDevice kept;
    kept.name = "a";
    for (const char *state : {"folder", "memory"}) {
        kept.options = {{"state", state}};
        emu::EnclosureConfig config;
        // The error pointer may be null, both here on success and in the refused stick below.
        ASSERT_TRUE(sim::enclosure_config(kept, ctx, &config, nullptr));
        EXPECT_EQ(config.state_dir, std::string(state) == "folder" ? "/nonexistent/bridge" : "") << state;
    }
    // A stick knows only its INQUIRY strings.
    sim::LineDevice stick;
    stick.kind = sim::LineDevice::kStick;
    stick.options = {{"revision", "9.99"}};
    emu::EnclosureConfig config;
    ASSERT_TRUE(sim::enclosure_config(stick, ctx, &config, nullptr));
    EXPECT_FALSE(config.bridge);
    EXPECT_EQ(config.model.product_revision, "9.99");
    // The same option is valid for an enclosure; the device's kind decides that it is refused
    // here.
    stick.options = {{"firmware", "current"}};
    EXPECT_FALSE(sim::enclosure_config(stick, ctx, &config, nullptr));
}

} // namespace
