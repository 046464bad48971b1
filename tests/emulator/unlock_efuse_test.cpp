// The write unlock and the one-time eFuse.
#include "testhost.h"

#include <gtest/gtest.h>

using emu::BootMode;
using emutest::Host;

namespace
{

// Byte i is i * 13 + seed, cut to eight bits. Two seeds below 256 differ at every position, so a
// page written with seed 9 cannot pass for one written with seed 5.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed)
{
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = std::uint8_t(i * 13 + seed);
    return v;
}

// One row: the mode the bridge starts in, the single read that is tried there, and whether flash
// and signature writes are accepted after it.
struct UnlockCase {
    const char *name;
    std::optional<BootMode> boot; // nullopt: blank flash, the boot ROM
    std::uint32_t address;
    std::uint32_t length;
    bool unlocks;
};

// The rows pair hits with near misses. The 96-byte read at 0xAC004000 unlocks normal mode but not
// golden, and 24 bytes at 0x8C013000 do the reverse. The right address with the wrong length, 4096
// for 96 or 16 for 24, leaves the lock shut.
const UnlockCase kUnlockCases[] = {
    {"NormalReadsSignature96", BootMode::Normal, 0xAC004000, 96, true},
    {"NormalRomArea24", BootMode::Normal, 0x8C013000, 24, false},
    {"NormalSignature4096", BootMode::Normal, 0xAC004000, 4096, false},
    {"GoldenRomArea24", BootMode::Golden, 0x8C013000, 24, true},
    {"GoldenSignature96", BootMode::Golden, 0xAC004000, 96, false},
    {"RomRomArea24", std::nullopt, 0x8C013000, 24, true},
    {"RomRomArea16", std::nullopt, 0x8C013000, 16, false},
};

class Unlock : public ::testing::TestWithParam<UnlockCase>
{
};

TEST_P(Unlock, FlashAndSignatureWritesNeedTheRightRead)
{
    const UnlockCase &c = GetParam();
    emu::EnclosureConfig cfg = emutest::base_config();
    if (c.boot) {
        cfg.golden_image = emutest::golden_image();
        cfg.normal_image = emutest::normal_image();
        cfg.boot_from = c.boot;
    }
    emu::Enclosure e(cfg);
    Host host(e);
    const auto data = pattern(4096, 3);
    // The address is 0x20200000: the flash offset 0x200000 with 0x20000000 set on top. e.flash()
    // below takes the bare offset.
    auto locked = host.write_piece(0x20000000 | 0x200000, data);
    EXPECT_EQ(locked.status, 2);
    EXPECT_EQ(locked.sense_key(), 0x07);
    EXPECT_EQ(locked.asc(), 0x27);
    EXPECT_EQ(host.write_piece(0xAC004000, data).sense_key(), 0x07);
    // A refused write must not erase or program anything, so the page still reads as 0xFF.
    EXPECT_EQ(e.flash(0x200000, 4), std::vector<std::uint8_t>(4, 0xFF));

    // The read itself succeeds in all rows, also where it does not unlock. The result has to be
    // judged by the writes that follow.
    ASSERT_TRUE(host.read(0x92, c.address, c.length).good());
    EXPECT_EQ(host.write_piece(0x20000000 | 0x200000, data).good(), c.unlocks);
    EXPECT_EQ(host.write_piece(0xAC004000, data).good(), c.unlocks);
    if (c.unlocks) {
        EXPECT_EQ(e.flash(0x200000, 4096), data);
        const auto sector = e.signature_sector();
        // std::equal takes its length from data, so the sector must hold at least 4096 bytes.
        EXPECT_TRUE(std::equal(data.begin(), data.end(), sector.begin()));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Unlock, ::testing::ValuesIn(kUnlockCases), emutest::CaseName());

TEST(Unlock, LastsUntilTheBridgeComesUpAgain)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    ASSERT_TRUE(host.unlock());
    ASSERT_TRUE(host.write_piece(0x20000000 | 0x200000, pattern(8192, 1)).good());
    // 0x200000 plus 8192 bytes is 0x202000, so this piece follows directly on the first one and
    // needs no second unlock.
    ASSERT_TRUE(host.write_piece(0x20000000 | 0x202000, pattern(4096, 2)).good());
    ASSERT_TRUE(host.restart());
    // The restart closes the lock again, and a write needs a fresh unlock.
    EXPECT_EQ(host.write_piece(0x20000000 | 0x200000, pattern(4096, 1)).sense_key(), 0x07);
    ASSERT_TRUE(host.unlock());
    EXPECT_TRUE(host.write_piece(0x20000000 | 0x200000, pattern(4096, 1)).good());
}

TEST(Unlock, SetAddressRulesAndAWriteErasesOnlyItsPages)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    ASSERT_TRUE(host.unlock());
    std::vector<std::uint8_t> a(4);
    // Command 0x10 carries the address twice, in the command and as four data bytes. Here both are
    // page addresses and differ, so the refusal can come from the mismatch alone. In the next case
    // they agree and the alignment is at fault.
    emutest::put32(a, 0, 0x20201000);
    EXPECT_EQ(host.write(0x10, 0x20200000, a).outcome.asc(), 0x24); // data differs from the address
    emutest::put32(a, 0, 0x20200800);
    EXPECT_EQ(host.write(0x10, 0x20200800, a).outcome.asc(), 0x24); // not a page address
    // A write erases the pages it covers: the old bytes of the second page go.
    ASSERT_TRUE(host.write_piece(0x20000000 | 0x201000, pattern(4096, 9)).good());
    // The lower page is written second on purpose. An erase that ran past its 4096 bytes would
    // wipe the page at 0x201000, which the next check reads back.
    ASSERT_TRUE(host.write_piece(0x20000000 | 0x200000, pattern(4096, 5)).good());
    EXPECT_EQ(e.flash(0x201000, 4096), pattern(4096, 9));
    EXPECT_EQ(e.flash(0x200000, 4096), pattern(4096, 5));
}

TEST(Efuse, EachByteProgramsOnce)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    EXPECT_EQ(host.read(0x96, 0x80, 1).data[0], 0xFF);
    ASSERT_TRUE(host.write(0x17, 0x80, {0x3C}).good());
    EXPECT_EQ(host.read(0x96, 0x80, 1).data[0], 0x3C);
    // 0x00 would merely clear bits still set in 0x3C, yet it is refused: the limit counts per
    // byte, not per bit.
    const auto again = host.write(0x17, 0x80, {0x00});
    EXPECT_EQ(again.outcome.status, 2);
    EXPECT_EQ(again.outcome.sense_key(), 0x07);
    EXPECT_EQ(host.read(0x96, 0x80, 1).data[0], 0x3C);
    EXPECT_EQ(e.efuse(0x80), 0x3C);
    // Neighbours stay free; eFuse writes need no unlock, in any mode.
    EXPECT_TRUE(host.write(0x17, 0x81, {0x01}).good());
    // This write followed by a restart brings the enclosure up in ROM mode, as asserted below. The
    // programmed bytes must survive the change.
    ASSERT_TRUE(host.write(0x01, 0x2379, {0}).good());
    ASSERT_TRUE(host.restart());
    ASSERT_EQ(e.mode(), BootMode::Rom);
    EXPECT_EQ(host.read(0x96, 0x80, 4).data, (std::vector<std::uint8_t>{0x3C, 0x01, 0xFF, 0xFF}));
    EXPECT_TRUE(host.write(0x17, 0x82, {0x02}).good());
    // Writing the value the byte already holds is refused too.
    EXPECT_FALSE(host.write(0x17, 0x81, {0x01}).good());
}

TEST(Efuse, PresetBytesReadAsProgrammed)
{
    emu::EnclosureConfig c = emutest::flashed_config();
    // A preset byte counts as already programmed: 0x82 refuses a write below, while its blank
    // neighbour 0x80 still takes one.
    c.faults.efuse_preset = {{0x82, 0x00}, {0x8F, 0x5A}};
    emu::Enclosure e(c);
    Host host(e);
    EXPECT_EQ(host.read(0x96, 0x80, 4).data, (std::vector<std::uint8_t>{0xFF, 0xFF, 0x00, 0xFF}));
    EXPECT_EQ(host.read(0x96, 0x8F, 1).data[0], 0x5A);
    EXPECT_TRUE(host.write(0x17, 0x80, {0x11}).good());
    EXPECT_FALSE(host.write(0x17, 0x82, {0x11}).good());
    EXPECT_EQ(host.read(0x96, 0x82, 1).data[0], 0x00);
}

} // namespace
