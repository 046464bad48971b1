// The vendor command set: what each command answers, and the CHECK CONDITION
// that unknown commands, bad lengths, bad addresses and wrong directions get.
#include "testhost.h"

#include <gtest/gtest.h>

using emu::BootMode;
using emutest::get32;
using emutest::Host;

namespace
{

// One refused command. The opcode op, 0xE2 to read and 0xE3 to write, also sets the data
// direction, and code picks the vendor command. The last two fields are the expected sense: key
// 0x05 is an illegal request; asc 0x20 means an unknown command, 0x21 an address out of range,
// 0x24 a bad field in the command block and 0x2C a wrong command sequence.
struct Rejected {
    const char *name;
    std::uint8_t op;
    std::uint8_t code;
    std::uint32_t address;
    std::uint32_t length;
    std::uint8_t key;
    std::uint8_t asc;
};

// In the normal firmware. Writes carry a zero-filled buffer of the length.
const Rejected kRejected[] = {
    {"UnknownRead", 0xE2, 0x77, 0, 4, 0x05, 0x20},
    {"UnknownWrite", 0xE3, 0x77, 0, 4, 0x05, 0x20},
    {"VersionShort", 0xE2, 0xA5, 0, 16, 0x05, 0x24},
    {"BootStateLong", 0xE2, 0xA6, 0, 4, 0x05, 0x24},
    {"DebugVarsShort", 0xE2, 0xB5, 0, 100, 0x05, 0x24},
    {"FlashIdLong", 0xE2, 0xC2, 0, 8, 0x05, 0x24},
    {"MaxTransferWrongParameter", 0xE2, 0xCA, 0, 4, 0x05, 0x24},
    {"EfuseLengthTwo", 0xE2, 0x96, 0x80, 2, 0x05, 0x24},
    {"EfusePastEnd", 0xE2, 0x96, 0xFE, 4, 0x05, 0x21},
    {"RegisterLengthEight", 0xE2, 0xA2, 0xB3500000 + 200, 8, 0x05, 0x24},
    {"RegisterUnaligned", 0xE2, 0xA2, 0xB3500000 + 202, 4, 0x05, 0x21},
    {"UnmappedAddress", 0xE2, 0x92, 0x40000000, 16, 0x05, 0x21},
    {"FlashWindowPastCapacity", 0xE2, 0x92, 0x20000000 + (8u << 20) - 8, 16, 0x05, 0x21},
    {"SignatureSectorPastEnd", 0xE2, 0x92, 0xAC004000 + 4000, 200, 0x05, 0x21},
    {"MemoryReadOverMaxTransfer", 0xE2, 0x92, 0x20000000, 65536 + 4096, 0x05, 0x24},
    {"MemoryReadEmpty", 0xE2, 0x92, 0x20000000, 0, 0x05, 0x24},
    {"WriteDataWithoutAddress", 0xE3, 0x11, 0, 4096, 0x05, 0x2C},
    {"WriteDataNotWholePages", 0xE3, 0x11, 0, 1000, 0x05, 0x24},
    {"RomRequestWrongParameter", 0xE3, 0x01, 0x2380, 1, 0x05, 0x24},
    {"RestartLong", 0xE3, 0x30, 0, 2, 0x05, 0x24},
    {"EfuseWriteTwoBytes", 0xE3, 0x17, 0x80, 2, 0x05, 0x24},
    {"EfuseWritePastEnd", 0xE3, 0x17, 0x100, 1, 0x05, 0x21},
    {"RegisterWriteUnmapped", 0xE3, 0x23, 0x50000000, 4, 0x05, 0x21},
    {"OpalQueryUnknown", 0xE2, 0xA8, 0, 16, 0x05, 0x24},
};

class RejectedCommand : public ::testing::TestWithParam<Rejected>
{
};

// Runs each row on a fresh enclosure. Many rows miss a limit narrowly: EfusePastEnd reads 4 bytes
// from 0xFE and so passes 0x100, and SignatureSectorPastEnd ends at 4000 + 200 = 4200 in a
// 4096-byte sector.
TEST_P(RejectedCommand, AnswersCheckConditionWithSense)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    const Rejected &c = GetParam();
    const auto r = c.op == 0xE2 ? host.read(c.code, c.address, c.length)
                                : host.write(c.code, c.address, std::vector<std::uint8_t>(c.length, 0));
    // The refusal must come from the device as a status with sense data, not as a transport
    // failure. The 0x70 below marks current errors in the fixed sense format.
    EXPECT_EQ(r.outcome.transport, emu::TransportError::None);
    EXPECT_EQ(r.outcome.status, 2);
    EXPECT_EQ(r.outcome.sense[0], 0x70);
    EXPECT_EQ(r.outcome.sense_key(), c.key);
    EXPECT_EQ(r.outcome.asc(), c.asc);
    // Matters most for RestartLong: a refused restart must not take the device off the bus.
    EXPECT_TRUE(e.present());
}

INSTANTIATE_TEST_SUITE_P(Cases, RejectedCommand, ::testing::ValuesIn(kRejected), emutest::CaseName());

// Calls execute() directly, since each call after the first has to contradict the command block in
// one point: a buffer of 16 for a length of 20, data going out for a read opcode, and a 12-byte
// command block instead of 16.
TEST(Commands, CdbLengthFieldMustMatchTheBufferAndTheDirectionTheOpcode)
{
    emu::Enclosure e(emutest::flashed_config());
    std::uint8_t buf[20] = {};
    auto cdb = Host::vendor_cdb(0xE2, 0xA5, 0, 0, 20);
    EXPECT_TRUE(e.execute(cdb.data(), 16, buf, 20, emu::DataDirection::In).good());
    EXPECT_EQ(e.execute(cdb.data(), 16, buf, 16, emu::DataDirection::In).asc(), 0x24);
    EXPECT_EQ(e.execute(cdb.data(), 16, buf, 20, emu::DataDirection::Out).asc(), 0x24);
    EXPECT_EQ(e.execute(cdb.data(), 12, buf, 20, emu::DataDirection::In).asc(), 0x24);
}

TEST(Commands, BootRomRejectsFirmwareOnlyCommandsAndAnswersItsOwn)
{
    emu::Enclosure e(emutest::base_config());
    Host host(e);
    ASSERT_EQ(e.mode(), BootMode::Rom);
    for (std::uint8_t code : {0xA5, 0xA6, 0xB5, 0xC3, 0xCA, 0xCB}) {
        // Every code gets the length the firmware accepts, so the refusal can only mean that the
        // command is unknown. A wrong length could be answered with 0x24 instead.
        const std::uint32_t len = code == 0xA5                   ? 20
                                  : code == 0xB5                 ? 116
                                  : code == 0xC3 || code == 0xCA ? 4
                                                                 : 1;
        // 0xCA takes 2 as its parameter; the firmware refuses 0 there, as the
        // MaxTransferWrongParameter row shows.
        const auto r = host.read(code, code == 0xCA ? 2 : 0, len);
        EXPECT_EQ(r.outcome.status, 2) << std::hex << int(code);
        EXPECT_EQ(r.outcome.asc(), 0x20) << std::hex << int(code);
    }
    EXPECT_EQ(host.write(0x4B, 0, {0}).outcome.asc(), 0x20);
    EXPECT_EQ(host.read(0xA8, 0, 72, 19).outcome.asc(), 0x20);
    // What the boot ROM does know.
    EXPECT_TRUE(host.read(0x96, 0xFC, 4).good());
    EXPECT_TRUE(host.read(0xC2, 0, 4).good());
    EXPECT_TRUE(host.read(0xA2, 0xB3500000 + 200, 4).good());
    EXPECT_TRUE(host.read(0x92, 0xAC004000, 4096).good());
    // Its transfers stop at 4 KiB.
    EXPECT_EQ(host.read(0x92, 0x20000000, 8192).outcome.asc(), 0x24);
}

TEST(Commands, FlashWindowAddressesTheWholePart)
{
    // An 8 MiB part: an address past its end is refused, not folded back.
    {
        emu::Enclosure e(emutest::flashed_config());
        Host host(e);
        const auto direct = host.read(0x92, 0x20080000, 64);
        ASSERT_TRUE(direct.good());
        EXPECT_EQ(direct.data, e.flash(0x80000, 64));
        // Offset 0x1080000 is 16.5 MiB. Folded back into 8 MiB it would land on 0x80000 and return
        // the bytes just read, so an error is the only right answer.
        EXPECT_EQ(host.read(0x92, 0x21080000, 64).outcome.asc(), 0x21);
        EXPECT_EQ(host.read(0x92, 0x20900000, 64).outcome.asc(), 0x21);
    }
    // A 32 MiB part: bytes past 16 MiB have window addresses of their own.
    {
        emu::EnclosureConfig c = emutest::flashed_config();
        c.flash_capacity = 32u << 20;
        emu::Enclosure e(c);
        Host host(e);
        const auto low = host.read(0x92, 0x20080000, 64);
        const auto high = host.read(0x92, 0x21080000, 64);
        ASSERT_TRUE(low.good());
        ASSERT_TRUE(high.good());
        EXPECT_EQ(low.data, e.flash(0x80000, 64));
        EXPECT_EQ(high.data, e.flash(0x1080000, 64));
        // The two addresses are 16 MiB apart; equal data would suggest that the upper one had been
        // folded onto the lower.
        EXPECT_NE(low.data, high.data);
        // 0x20000000 plus 32 MiB is 0x22000000, the first address past this part.
        EXPECT_EQ(host.read(0x92, 0x22000000, 64).outcome.asc(), 0x21);
    }
}

TEST(Commands, IdentityReadsBack)
{
    emu::EnclosureConfig c = emutest::flashed_config();
    c.ic_uuid = 0xA1B2C3D4;
    c.flash_id = {0x15, 0x40, 0xEF, 0x00};
    emu::Enclosure e(c);
    Host host(e);
    EXPECT_EQ(get32(host.read(0x96, 0xFC, 4).data.data()), 0xA1B2C3D4u);
    EXPECT_EQ(get32(host.read(0xC3, 0, 4).data.data()), 0xA1B2C3D4u);
    // The number is stored low byte first from 0xFC, so 0xFC holds 0xD4 and 0xFD holds 0xC3.
    EXPECT_EQ(host.read(0x96, 0xFD, 1).data[0], 0xC3);
    EXPECT_EQ(host.read(0x96, 0x80, 1).data[0], 0xFF); // unprogrammed
    EXPECT_EQ(host.read(0xC2, 0, 4).data, (std::vector<std::uint8_t>{0x15, 0x40, 0xEF, 0x00}));
    EXPECT_EQ(e.ic_uuid(), 0xA1B2C3D4u);
}

// The reported value is the configured one even where the floor applies: with 2048 configured the
// answer is 2048, yet a read of 4096 succeeds and only 8192 is refused.
TEST(Commands, LargestTransferIsReportedAsConfiguredAndEnforcedWithA4KiBFloor)
{
    for (std::uint32_t configured : {1u << 20, 8192u, 2048u}) {
        emu::EnclosureConfig c = emutest::flashed_config();
        c.max_transfer = configured;
        emu::Enclosure e(c);
        Host host(e);
        const auto r = host.read(0xCA, 2, 4);
        ASSERT_TRUE(r.good());
        EXPECT_EQ(get32(r.data.data()), configured);
        const std::uint32_t limit = std::max(configured, 4096u);
        EXPECT_TRUE(host.read(0x92, 0x20000000, limit).good()) << configured;
        EXPECT_FALSE(host.read(0x92, 0x20000000, limit + 4096).good()) << configured;
    }
}

// A model and the register values it must show. The base depends on the layout, so the other
// registers are addressed relative to it.
struct ModelCase {
    const char *name;
    int model_id;
    std::uint32_t base;
    std::uint16_t hwid;
    std::uint16_t revision;
    std::uint8_t internal_id;
    std::uint8_t package;
};

const ModelCase kModels[] = {
    {"JP3360", 6, 0xB3500000, 0xA001, 1, 1, 2},       {"PackageOne", 9, 0xB3500000, 0xA001, 2, 0, 1},
    {"SataPackage", 16, 0xB3500000, 0xA001, 3, 0, 4}, {"SecondLayout", 18, 0xB3700000, 0xA002, 1, 0, 0},
    {"LastRow", 30, 0xB3700000, 0xA003, 1, 7, 0},
};

class ModelRegisters : public ::testing::TestWithParam<ModelCase>
{
};

TEST_P(ModelRegisters, DecodeToTheModelsValues)
{
    const ModelCase &m = GetParam();
    emu::EnclosureConfig c = emutest::base_config();
    // The result of model_identity is dereferenced, so every model_id in the table must be one it
    // knows.
    c.model = *emu::model_identity(m.model_id);
    emu::Enclosure e(c);
    Host host(e);
    const auto inq = host.inquiry();
    const std::string rev(inq.data.begin() + 32, inq.data.begin() + 36);
    // The INQUIRY revision tells the layouts apart: "1.00" goes with base 0xB3500000, and the
    // remaining models use 0xB3700000.
    EXPECT_EQ(rev == "1.00" ? 0xB3500000u : 0xB3700000u, m.base);
    const std::uint32_t hw = host.reg(m.base + 200);
    // One register holds both values, hwid in the upper half and revision in the lower:
    // SataPackage reads 0xA0010003.
    EXPECT_EQ(hw >> 16, m.hwid);
    EXPECT_EQ(hw & 0xFFFF, m.revision);
    EXPECT_EQ((host.reg(m.base + 196) >> 16) & 0xFF, m.internal_id);
    const std::uint32_t pkg = host.reg(m.base + 16);
    // The package field is three bits from bit 27 in the first layout and two bits from bit 28 in
    // the second. SataPackage's value 4 needs the third bit.
    if (m.base == 0xB3500000)
        EXPECT_EQ((pkg >> 27) & 7, m.package);
    else
        EXPECT_EQ((pkg >> 28) & 3, m.package);
}

INSTANTIATE_TEST_SUITE_P(Cases, ModelRegisters, ::testing::ValuesIn(kModels), emutest::CaseName());

TEST(Commands, TrackIdRegisterHoldsItsValueOverARestartAndReadOnlyRegistersIgnoreWrites)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    EXPECT_EQ(host.reg(0xB3500000 + 216), 0u);
    ASSERT_TRUE(host.set_reg(0xB3500000 + 216, 0x1234));
    const std::uint32_t hw = host.reg(0xB3500000 + 200);
    // The write reports success although the register keeps its value, so a good status does not
    // prove that a register changed.
    ASSERT_TRUE(host.set_reg(0xB3500000 + 200, 0));
    EXPECT_EQ(host.reg(0xB3500000 + 200), hw);
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(host.reg(0xB3500000 + 216), 0x1234u);
    EXPECT_EQ(e.track_id(), 0x1234u);
}

// The state is 1 at start, follows a written 0 and returns to 1 with the restart. A value of 2 is
// refused with 0x24.
TEST(Commands, HardwareDmaStateFollowsItsWriteAndResetsAtRestart)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    EXPECT_EQ(host.read(0xCB, 0, 1).data[0], 1);
    ASSERT_TRUE(host.write(0x4B, 0, {0}).good());
    EXPECT_EQ(host.read(0xCB, 0, 1).data[0], 0);
    EXPECT_EQ(host.write(0x4B, 0, {2}).outcome.asc(), 0x24);
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(host.read(0xCB, 0, 1).data[0], 1);
}

TEST(Commands, OpalPasswordSlotsAreRamReachableByMemoryAndRegisterCommands)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    // The page read-modify-write of a memory write, without any unlock.
    auto page = host.read(0x92, 0xBA002000, 4096);
    ASSERT_TRUE(page.good());
    // Index 0xFD0 of the page at 0xBA002000 is address 0xBA002FD0, which the register command
    // reads back below.
    page.data[0xFD0] = 0x5A;
    emutest::put32(page.data, 0xFF0, 32);
    ASSERT_TRUE(host.write_piece(0xBA002000, page.data).good());
    EXPECT_EQ(host.read(0xA2, 0xBA002FD0, 1).data[0], 0x5A);
    EXPECT_EQ(get32(host.read(0xA2, 0xBA002FF0, 4).data.data()), 32u);
    // Now the other way round: written as a register and read as memory, to show that both
    // commands reach the same bytes.
    ASSERT_TRUE(host.write(0x23, 0xBA002FF0, {0, 0, 0, 0}).good());
    EXPECT_EQ(get32(host.read(0x92, 0xBA002FF0, 4).data.data()), 0u);
}

TEST(Commands, DebugVariablesAnswer116Bytes)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    const auto r = host.read(0xB5, 0, 116);
    ASSERT_TRUE(r.good());
    EXPECT_EQ(r.outcome.transferred, 116u);
    // The running mode is normal, which this byte gives as 2, while host.boot_state() in the boot
    // tests gives 1 for it. The two numberings must not be mixed.
    EXPECT_EQ(r.data[4], 2); // the running boot source
}

// Sends a good read, an unknown one, a restart and an INQUIRY to the now absent device. The last
// one never gets an answer but is recorded all the same, with its transport error.
TEST(Commands, EveryCommandIsRecordedWithItsOutcome)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    // Drops whatever was recorded before, so that the indexes below match the four commands.
    e.clear_history();
    host.read(0xA6, 0, 1);
    host.read(0x77, 0, 4);
    host.write(0x30, 0, {0});
    host.inquiry();
    const auto h = e.history();
    ASSERT_EQ(h.size(), 4u);
    EXPECT_EQ(h[0].cdb.size(), 16u);
    EXPECT_EQ(h[0].cdb[4], 0xA6);
    EXPECT_EQ(h[0].direction, emu::DataDirection::In);
    EXPECT_EQ(h[0].length, 1u);
    EXPECT_TRUE(h[0].outcome.good());
    EXPECT_EQ(h[1].outcome.status, 2);
    EXPECT_EQ(h[2].direction, emu::DataDirection::Out);
    // The restart is listed under the mode it was received in.
    EXPECT_EQ(h[2].mode, BootMode::Normal);
    EXPECT_EQ(h[3].cdb.size(), 12u);
    EXPECT_EQ(h[3].outcome.transport, emu::TransportError::DeviceGone);
}

// Five reads at 0x80 to 0x84 with room for three leave 0x82 to 0x84, oldest first. Byte 8 of the
// command block is the low byte of the address, which identifies each read.
TEST(Commands, RecordKeepsTheNewestUpToItsLimit)
{
    emu::EnclosureConfig c = emutest::flashed_config();
    c.history_limit = 3;
    emu::Enclosure e(c);
    Host host(e);
    e.clear_history();
    for (std::uint32_t i = 0; i < 5; ++i)
        host.read(0x96, 0x80 + i, 1);
    const auto h = e.history();
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h.front().cdb[8], 0x82);
    EXPECT_EQ(h.back().cdb[8], 0x84);
}

} // namespace
