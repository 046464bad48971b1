// Scripted faults: failing commands, corrupted read-back, power cuts during
// flash writes, restarts that come back wrong or not at all, a foreign stick.
#include "testhost.h"

#include <gtest/gtest.h>

using emu::BootMode;
using emu::CommandFault;
using emu::TransportError;
using emutest::Host;

namespace
{

// One row per way a command can fail. transport and status are what the host must then see: either
// the command ends with SCSI status 2 over a working transport, or the transport itself reports
// the error and status stays 0.
struct CommandFaultCase {
    const char *name;
    CommandFault::Kind kind;
    TransportError transport;
    std::uint8_t status;
};

const CommandFaultCase kCommandFaults[] = {
    {"Status", CommandFault::Kind::Status, TransportError::None, 2},
    {"GeneralFailure", CommandFault::Kind::GeneralFailure, TransportError::GeneralFailure, 0},
    {"IoDeviceError", CommandFault::Kind::IoDeviceError, TransportError::IoDeviceError, 0},
};

class CommandFaults : public ::testing::TestWithParam<CommandFaultCase>
{
};

// With nth = 2 and count = 2, five matching reads must give good, failed, failed, good, good. The
// count runs over matching commands, not over all commands sent.
TEST_P(CommandFaults, FailTheNthToTheNthPlusCountMinusOneMatchingCommand)
{
    const CommandFaultCase &c = GetParam();
    emu::EnclosureConfig cfg = emutest::flashed_config();
    CommandFault f;
    f.match.opcode = 0xE2;
    f.match.code = 0xA5;
    f.nth = 2;
    f.count = 2;
    f.kind = c.kind;
    // The sense values are set for every kind but checked just for the row with status 2, because
    // a transport error brings no sense data to compare.
    f.sense_key = 0x0B;
    f.asc = 0x47;
    cfg.faults.commands = {f};
    emu::Enclosure e(cfg);
    Host host(e);
    std::vector<bool> good;
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(host.read(0xA6, 0, 1).good()); // another code does not count
        const auto r = host.read(0xA5, 0, 20);
        good.push_back(r.good());
        if (!r.good()) {
            EXPECT_EQ(r.outcome.transport, c.transport);
            EXPECT_EQ(r.outcome.status, c.status);
            if (c.status == 2) {
                EXPECT_EQ(r.outcome.sense_key(), 0x0B);
                EXPECT_EQ(r.outcome.asc(), 0x47);
            }
            // The reply keeps its requested 20 bytes even on failure, so the check compares
            // against 20 zeros and not an empty vector.
            EXPECT_EQ(r.data, std::vector<std::uint8_t>(20, 0)); // nothing delivered
        }
    }
    EXPECT_EQ(good, (std::vector<bool>{true, false, false, true, true}));
    // None of these kinds detaches the device, in contrast to DeviceGone below.
    EXPECT_TRUE(e.present());
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandFaults, ::testing::ValuesIn(kCommandFaults), emutest::CaseName());

TEST(Faults, ShortDataSendsTheFirstBytesOnlyWithGoodStatus)
{
    emu::EnclosureConfig cfg = emutest::flashed_config();
    // This enclosure is built before the fault is added to cfg, so its reply serves as the
    // reference and no expected bytes need to be written into the test.
    emu::Enclosure plain(cfg);
    const auto full = Host(plain).read(0xA5, 0, 20);
    ASSERT_TRUE(full.good());
    ASSERT_EQ(full.outcome.transferred, 20u);

    CommandFault f;
    f.match.opcode = 0xE2;
    f.match.code = 0xA5;
    // nth and count keep their defaults here. The last check of the test shows that this hits the
    // first matching command and no later one.
    f.kind = CommandFault::Kind::ShortData;
    f.data_bytes = 6;
    cfg.faults.commands = {f};
    emu::Enclosure e(cfg);
    Host host(e);
    const auto r = host.read(0xA5, 0, 20);
    EXPECT_TRUE(r.good());
    EXPECT_EQ(r.outcome.transferred, 6u);
    std::vector<std::uint8_t> want(full.data.begin(), full.data.begin() + 6);
    // The reply buffer stays 20 bytes long while transferred says 6, so the expected data is the
    // first 6 real bytes followed by 14 zeros.
    want.resize(20, 0);
    EXPECT_EQ(r.data, want);
    EXPECT_EQ(host.read(0xA5, 0, 20).outcome.transferred, 20u) << "one command only";
}

// DeviceGone without comes_back models a device that stays away: returning() is false and
// reattach() fails, so plug() is the one step here that brings it back.
TEST(Faults, HardTransportFaultTakesTheDeviceAwayUntilReplugged)
{
    emu::EnclosureConfig cfg = emutest::flashed_config();
    CommandFault f;
    // 0x12 is INQUIRY, so the first inquiry below triggers the fault.
    f.match.opcode = 0x12;
    f.kind = CommandFault::Kind::DeviceGone;
    cfg.faults.commands = {f};
    emu::Enclosure e(cfg);
    Host host(e);
    EXPECT_EQ(host.inquiry().outcome.transport, TransportError::DeviceGone);
    EXPECT_FALSE(e.present());
    EXPECT_FALSE(e.returning());
    EXPECT_FALSE(e.reattach());
    // This command does not match the fault. It fails because the device is absent, which shows
    // the loss lasts beyond the faulted command.
    EXPECT_EQ(host.read(0xA6, 0, 1).outcome.transport, TransportError::DeviceGone);
    ASSERT_TRUE(e.plug());
    // The same inquiry now succeeds, so the fault was used up by the first one and plugging in
    // does not arm it again.
    EXPECT_TRUE(host.inquiry().good());
    EXPECT_EQ(e.mode(), BootMode::Normal);
}

// Unplugged in the middle of a disk write and plugged in again: the write
// fails, the device comes back after its re-enumeration delay, and the disk
// keeps what was written before.
TEST(Faults, AnUnplugThatComesBackKeepsTheDisk)
{
    emu::EnclosureConfig cfg = emutest::flashed_config();
    CommandFault f;
    // 0x2A is WRITE(10). With nth = 2 the write of block 8 goes through and the write of block 9
    // loses the device.
    f.match.opcode = 0x2A;
    f.nth = 2;
    f.kind = CommandFault::Kind::DeviceGone;
    f.comes_back = true;
    cfg.faults.commands = {f};
    emu::Enclosure e(cfg);
    Host host(e);
    // The block number goes into the lowest address byte of the CDB alone, so this helper works
    // for blocks below 256. It writes a single block of 512 bytes.
    const auto write10 = [&](std::uint32_t lba, std::uint8_t fill) {
        std::vector<std::uint8_t> data(512, fill);
        const std::uint8_t cdb[10] = {0x2A, 0, 0, 0, 0, std::uint8_t(lba), 0, 0, 1, 0};
        return e.execute(cdb, sizeof cdb, data.data(), 512, emu::DataDirection::Out);
    };
    // The outcome is dropped on purpose of comparison by content: the buffer starts as zeros, so a
    // read that delivered nothing would not match the 0x5A fill.
    const auto read10 = [&](std::uint32_t lba) {
        std::vector<std::uint8_t> data(512, 0);
        const std::uint8_t cdb[10] = {0x28, 0, 0, 0, 0, std::uint8_t(lba), 0, 0, 1, 0};
        e.execute(cdb, sizeof cdb, data.data(), 512, emu::DataDirection::In);
        return data;
    };
    ASSERT_TRUE(write10(8, 0x5A).good());
    EXPECT_EQ(write10(9, 0xA5).transport, TransportError::DeviceGone);
    EXPECT_FALSE(e.present());
    EXPECT_TRUE(e.returning());
    ASSERT_TRUE(e.reattach());
    EXPECT_TRUE(host.inquiry().good());
    EXPECT_EQ(read10(8), std::vector<std::uint8_t>(512, 0x5A));
    EXPECT_TRUE(write10(9, 0xA5).good()) << "the fault fires once";
}

TEST(Faults, ReadbackOfARangeIsCorruptedKTimes)
{
    emu::EnclosureConfig cfg = emutest::flashed_config();
    // The entry reads as start, length and number of reads: 4 bytes from 0x80010 come back wrong
    // in the first 2 reads that cover them.
    cfg.faults.readback = {{0x80010, 4, 2}};
    emu::Enclosure e(cfg);
    Host host(e);
    const auto truth = e.flash(0x80000, 4096);
    EXPECT_TRUE(host.read(0x92, 0x20000000 | 0x81000, 4096).good()); // elsewhere: not counted
    // Reads 0 and 1 must show bytes 0x10 to 0x13 inverted and the rest true. Read 2 must match the
    // flash again.
    for (int i = 0; i < 3; ++i) {
        const auto r = host.read(0x92, 0x20000000 | 0x80000, 4096);
        ASSERT_TRUE(r.good());
        std::vector<std::uint8_t> expected = truth;
        if (i < 2)
            for (int k = 0; k < 4; ++k)
                expected[0x10 + std::size_t(k)] = std::uint8_t(~truth[0x10 + std::size_t(k)]);
        EXPECT_EQ(r.data, expected) << "read " << i;
    }
    EXPECT_EQ(e.flash(0x80000, 4096), truth); // the flash itself is intact
}

TEST(Faults, PowerCutDuringAFlashWriteKeepsWhatWasWrittenAndBootsWhatIsLeft)
{
    emu::EnclosureConfig cfg = emutest::flashed_config();
    // The second flash write is cut after 100 bytes, and true lets the device return afterwards.
    cfg.faults.power_cut = emu::PowerCut::flash_write(2, 100, true);
    emu::Enclosure e(cfg);
    Host host(e);
    ASSERT_TRUE(host.unlock());
    // A non-zero value is stored first so that the 0 read after reattaching proves that the power
    // cut cleared the register.
    ASSERT_TRUE(host.set_reg(0xB3500000 + 248, 0x41));
    std::vector<std::uint8_t> page(8192, 0x42);
    ASSERT_TRUE(host.write_piece(0x20000000 | 0x200000, page).good()); // first flash write: fine
    const auto cut = host.write_piece(0x20000000 | 0x80000, page);     // second: inside the normal image
    EXPECT_EQ(cut.transport, TransportError::DeviceGone);
    EXPECT_FALSE(e.present());
    ASSERT_TRUE(e.returning());
    EXPECT_EQ(e.flash(0x80000, 100), std::vector<std::uint8_t>(100, 0x42));
    // The remaining 8192 - 100 = 8092 bytes are 0xFF: the area was already erased when the power
    // went, but not yet programmed.
    EXPECT_EQ(e.flash(0x80000 + 100, 8092), std::vector<std::uint8_t>(8092, 0xFF));
    ASSERT_TRUE(e.reattach());
    // The cut damaged the normal image at 0x80000, so the boot falls back to the golden one.
    EXPECT_EQ(e.mode(), BootMode::Golden);
    EXPECT_EQ(host.reg(0xB3500000 + 248), 0u); // a power-on clears the boot control
    EXPECT_EQ(e.link_speed(), emu::LinkSpeed::Super);
}

// The nth flash write completes, and the page half of the signature sector
// is erased or inverted with it; the writes before leave it alone.
TEST(Faults, NthFlashWriteLosesThePageHalf)
{
    // Each kind gets a fresh enclosure, because the fault counts flash writes from the start.
    for (const auto kind : {emu::PageHalfLoss::Kind::Erased, emu::PageHalfLoss::Kind::Garbled}) {
        emu::EnclosureConfig cfg = emutest::flashed_config();
        cfg.faults.page_half_loss = emu::PageHalfLoss{2, kind};
        emu::Enclosure e(cfg);
        Host host(e);
        ASSERT_TRUE(host.unlock());
        std::vector<std::uint8_t> sector(4096, 0x11);
        // The two halves hold different values so the checks can tell which half was hit. 0x5A
        // also keeps the two kinds apart: erased gives 0xFF, inverted gives 0xA5.
        std::fill(sector.begin() + 2048, sector.end(), 0x5A);
        ASSERT_TRUE(host.write_piece(0xAC004000, sector).good()); // first flash write: fine
        EXPECT_EQ(host.read(0x92, 0xAC004000, 4096).data, sector);
        const std::vector<std::uint8_t> data(4096, 0x42);
        // This write goes to another part of the flash, yet the signature sector is the one that
        // loses data.
        ASSERT_TRUE(host.write_piece(0x20000000 | 0x200000, data).good()); // the second completes
        EXPECT_EQ(e.flash(0x200000, 4096), data);
        const auto after = host.read(0x92, 0xAC004000, 4096).data;
        const std::uint8_t lost = kind == emu::PageHalfLoss::Kind::Erased ? 0xFF : 0xA5;
        EXPECT_EQ(std::vector<std::uint8_t>(after.begin(), after.begin() + 2048),
                  std::vector<std::uint8_t>(2048, 0x11));
        EXPECT_EQ(std::vector<std::uint8_t>(after.begin() + 2048, after.end()),
                  std::vector<std::uint8_t>(2048, lost));
        ASSERT_TRUE(host.write_piece(0xAC004000, sector).good()); // only the nth
        EXPECT_EQ(host.read(0x92, 0xAC004000, 4096).data, sector);
    }
}

TEST(Faults, PowerCutThatNeverComesBack)
{
    emu::EnclosureConfig cfg = emutest::flashed_config();
    // The first flash write is cut after 0 bytes, and false keeps the device away until it is
    // plugged in.
    cfg.faults.power_cut = emu::PowerCut::flash_write(1, 0, false);
    emu::Enclosure e(cfg);
    Host host(e);
    ASSERT_TRUE(host.unlock());
    EXPECT_EQ(host.write_piece(0xAC004000, std::vector<std::uint8_t>(4096, 0)).transport,
              TransportError::DeviceGone);
    EXPECT_FALSE(e.returning());
    EXPECT_FALSE(e.reattach());
    const auto sector = e.signature_sector();
    // The write carried zeros, so finding 0xFF throughout shows that the sector was erased and
    // that no byte of the new data arrived.
    EXPECT_TRUE(std::all_of(sector.begin(), sector.end(), [](std::uint8_t b) { return b == 0xFF; }));
    ASSERT_TRUE(e.plug());
    EXPECT_EQ(e.mode(), BootMode::Rom); // nothing left to boot
}

TEST(Faults, RestartsThatComeBackInAnotherModeOrNever)
{
    emu::EnclosureConfig cfg = emutest::flashed_config();
    // The first restart lands in the boot ROM and the third never returns. The second has no
    // entry, so it must boot normally, which also shows that the forced mode does not stick.
    cfg.faults.restarts = {{1, BootMode::Rom, false}, {3, std::nullopt, true}};
    emu::Enclosure e(cfg);
    Host host(e);
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.mode(), BootMode::Rom);
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.mode(), BootMode::Normal);
    EXPECT_FALSE(host.restart());
    EXPECT_FALSE(e.present());
    EXPECT_FALSE(e.returning());
}

TEST(Faults, ForeignStickAnswersStandardCommandsOnly)
{
    emu::EnclosureConfig cfg = emutest::base_config();
    cfg.bridge = false;
    cfg.model.product_revision = "PMAP";
    cfg.inquiry_vendor = "Generic";
    emu::Enclosure e(cfg);
    Host host(e);
    const auto inq = host.inquiry();
    ASSERT_TRUE(inq.good());
    // Bytes 32 to 35 of the INQUIRY data hold the product revision.
    EXPECT_EQ(std::string(inq.data.begin() + 32, inq.data.begin() + 36), "PMAP");
    // An all-zero CDB of 6 bytes is TEST UNIT READY.
    const std::uint8_t tur[6] = {0};
    EXPECT_TRUE(e.execute(tur, 6, nullptr, 0, emu::DataDirection::None).good());
    // 0xA6 is read as one byte at address 0, the other codes as 4 bytes at 0xAC004000. All must
    // fail with ASC 0x20, invalid command operation code.
    for (std::uint8_t code : {0xA6, 0x92, 0xA2}) {
        const auto r = host.read(code, code == 0xA6 ? 0 : 0xAC004000, code == 0xA6 ? 1 : 4);
        EXPECT_EQ(r.outcome.status, 2);
        EXPECT_EQ(r.outcome.asc(), 0x20);
    }
    EXPECT_EQ(host.write(0x30, 0, {0}).outcome.asc(), 0x20);
    // Refusing commands is an ordinary answer, so the stick must still be attached after it.
    EXPECT_TRUE(e.present());
}

} // namespace
