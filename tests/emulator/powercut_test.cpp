// Power cuts placed by command index or by the nth command of a kind, and
// what each kind of interrupted command leaves behind.
#include "testhost.h"

#include <gtest/gtest.h>

#include <set>

using emu::BootMode;
using emu::PowerCut;
using emu::TransportError;
using emutest::Host;

namespace
{

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint32_t kWindow = 0x20000000;
constexpr std::uint32_t kSector = 4096;

emu::EnclosureConfig cut_config(PowerCut::At at, std::uint32_t nth, std::uint64_t seed, bool back = true)
{
    emu::EnclosureConfig cfg = emutest::flashed_config();
    PowerCut p;
    p.at = at;
    p.nth = nth;
    p.seed = seed;
    p.comes_back = back;
    cfg.faults.power_cut = p;
    return cfg;
}

Bytes pattern(std::size_t n, std::uint8_t salt)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(i * 7 + salt + (i >> 8));
    return b;
}

// What a cut flash write left, sector by sector: every sector before the cut
// one new, every one after it old, and the cut one erased in part (each byte
// old or erased) or programmed in part (new bytes, one byte with only some
// of its bits, erased bytes). Returns "erase" / "program" / a failure text.
std::string classify(const Bytes &old, const Bytes &now, const Bytes &want)
{
    const std::size_t sectors = want.size() / kSector;
    std::size_t k = 0;
    const auto sector = [&](const Bytes &b, std::size_t s) {
        return Bytes(b.begin() + std::ptrdiff_t(s * kSector), b.begin() + std::ptrdiff_t((s + 1) * kSector));
    };
    while (k < sectors && sector(now, k) == sector(want, k) && sector(want, k) != sector(old, k))
        ++k;
    if (k == sectors)
        return "whole write";
    for (std::size_t s = k + 1; s < sectors; ++s)
        if (sector(now, s) != sector(old, s))
            return "sector " + std::to_string(s) + " after the cut one is not old";
    const Bytes o = sector(old, k), n = sector(now, k), w = sector(want, k);
    bool erase = true;
    for (std::size_t i = 0; i < kSector; ++i)
        erase = erase && (n[i] == o[i] || n[i] == 0xFF);
    if (erase)
        return "erase";
    std::size_t i = 0;
    while (i < kSector && n[i] == w[i])
        ++i;
    if (i < kSector && (n[i] & w[i]) != w[i])
        return "byte " + std::to_string(i) + " has a bit the program does not clear";
    for (++i; i < kSector; ++i)
        if (n[i] != 0xFF)
            return "byte " + std::to_string(i) + " after the programmed prefix is not erased";
    return "program";
}

struct FlashCutCase {
    const char *name;
    PowerCut::At at;
    std::set<std::string> allowed;
};

const FlashCutCase kFlashCuts[] = {
    {"Erase", PowerCut::At::Erase, {"erase"}},
    {"Program", PowerCut::At::FlashProgram, {"program"}},
    {"EitherStep", PowerCut::At::FlashWrite, {"erase", "program"}},
};

class FlashCuts : public ::testing::TestWithParam<FlashCutCase>
{
};

// A write of four sectors over old content, cut at the second flash write,
// for a number of seeds: each leaves what the kind allows, the seeds spread the
// cut over the sectors, and one seed always leaves the same.
TEST_P(FlashCuts, LeaveNewSectorsThenThePartialOneThenOldSectors)
{
    const FlashCutCase &c = GetParam();
    constexpr std::uint32_t at = 0x300000;
    const Bytes old = pattern(4 * kSector, 1), want = pattern(4 * kSector, 99);
    std::set<std::string> seen;
    std::set<Bytes> results;
    for (std::uint64_t seed = 1; seed <= 16; ++seed) {
        emu::Enclosure e(cut_config(c.at, 2, seed));
        Host host(e);
        ASSERT_TRUE(host.unlock());
        ASSERT_TRUE(host.write_piece(kWindow | at, old).good());
        ASSERT_EQ(host.write_piece(kWindow | at, want).transport, TransportError::DeviceGone);
        EXPECT_FALSE(e.present());
        const Bytes now = e.flash(at, 4 * kSector);
        const std::string kind = classify(old, now, want);
        EXPECT_TRUE(c.allowed.count(kind)) << "seed " << seed << ": " << kind;
        seen.insert(kind);
        results.insert(now);

        emu::Enclosure again(cut_config(c.at, 2, seed));
        Host h2(again);
        ASSERT_TRUE(h2.unlock());
        ASSERT_TRUE(h2.write_piece(kWindow | at, old).good());
        h2.write_piece(kWindow | at, want);
        EXPECT_EQ(again.flash(at, 4 * kSector), now) << "seed " << seed;
    }
    EXPECT_EQ(seen, c.allowed);
    EXPECT_GT(results.size(), 8u);
}

INSTANTIATE_TEST_SUITE_P(PowerCut, FlashCuts, ::testing::ValuesIn(kFlashCuts), emutest::CaseName());

// The page kind counts only writes of the signature sector that change its
// page half; a cut there may leave the boot block's half broken too, and the
// bridge boots whatever the sector now holds.
TEST(PowerCut, PageWriteCountsOnlySectorWritesThatChangeThePage)
{
    bool seen_rom = false; // a block left broken names no image
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        emu::Enclosure e(cut_config(PowerCut::At::PageWrite, 1, seed));
        Host host(e);
        ASSERT_TRUE(host.unlock());
        Bytes sector = host.read(0x92, 0xAC004000, 4096).data;
        ASSERT_TRUE(host.write_piece(0xAC004000, sector).good()); // the same page: no page write
        const Bytes before = sector;
        std::fill(sector.begin() + 2048, sector.end(), 0x00);
        ASSERT_EQ(host.write_piece(0xAC004000, sector).transport, TransportError::DeviceGone);
        const auto now = e.signature_sector();
        EXPECT_EQ(classify(before, Bytes(now.begin(), now.end()), sector) != "whole write", true);
        ASSERT_TRUE(e.reattach());
        const bool block_whole = std::equal(before.begin(), before.begin() + 2048, now.begin());
        if (block_whole) {
            EXPECT_EQ(e.mode(), BootMode::Normal) << "seed " << seed;
        }
        seen_rom = seen_rom || e.mode() == BootMode::Rom;
    }
    EXPECT_TRUE(seen_rom);
}

// An interrupted eFuse burn leaves some of the value's bits burnt and none
// it does not burn; a byte with a bit burnt can no longer be programmed.
TEST(PowerCut, EfuseBurnLeavesSomeOfItsBits)
{
    std::set<std::uint8_t> seen;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        emu::Enclosure e(cut_config(PowerCut::At::EfuseBurn, 1, seed, false));
        Host host(e);
        ASSERT_EQ(host.write(0x17, 0x40, {0x35}).outcome.transport, TransportError::DeviceGone);
        ASSERT_TRUE(e.plug());
        const std::uint8_t b = e.efuse(0x40);
        EXPECT_EQ(b & 0x35, 0x35) << "a bit burnt that the value keeps";
        seen.insert(b);
        EXPECT_EQ(host.write(0x17, 0x40, {0x35}).good(), b == 0xFF) << "seed " << seed;
    }
    EXPECT_GT(seen.size(), 4u);
}

Bytes disk_cdb(std::uint8_t op, std::uint32_t lba, std::uint16_t blocks)
{
    return {op,
            0,
            std::uint8_t(lba >> 24),
            std::uint8_t(lba >> 16),
            std::uint8_t(lba >> 8),
            std::uint8_t(lba),
            0,
            std::uint8_t(blocks >> 8),
            std::uint8_t(blocks),
            0};
}

// A disk write leaves each of its sectors whole: old or new.
TEST(PowerCut, DiskWriteLeavesWholeSectorsOldOrNew)
{
    std::set<Bytes> results;
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
        emu::Enclosure e(cut_config(PowerCut::At::DiskWrite, 2, seed));
        Bytes old = pattern(16 * 512, 3), want = pattern(16 * 512, 77);
        for (Bytes *b : {&old, &want}) {
            const Bytes cdb = disk_cdb(0x2A, 100, 16);
            const auto r = e.execute(cdb.data(), cdb.size(), b->data(), std::uint32_t(b->size()),
                                     emu::DataDirection::Out);
            EXPECT_EQ(r.transport, b == &old ? TransportError::None : TransportError::DeviceGone);
        }
        ASSERT_TRUE(e.reattach());
        Bytes now(16 * 512);
        const Bytes cdb = disk_cdb(0x28, 100, 16);
        ASSERT_TRUE(
            e.execute(cdb.data(), cdb.size(), now.data(), std::uint32_t(now.size()), emu::DataDirection::In)
                .good());
        for (std::size_t s = 0; s < 16; ++s) {
            const auto at = std::ptrdiff_t(s * 512);
            const Bytes got(now.begin() + at, now.begin() + at + 512);
            EXPECT_TRUE(got == Bytes(old.begin() + at, old.begin() + at + 512) ||
                        got == Bytes(want.begin() + at, want.begin() + at + 512))
                << "seed " << seed << " sector " << s;
        }
        results.insert(now);
    }
    EXPECT_GT(results.size(), 10u);
}

// By command index: exactly the nth command received never answers, the
// bridge comes back after the re-enumeration delay (or at a plug) and boots
// what it holds; no other command is cut.
TEST(PowerCut, NthCommandNeverAnswersAndThePowerComesBackAsScripted)
{
    for (const bool back : {true, false}) {
        emu::Enclosure e(cut_config(PowerCut::At::Command, 3, 5, back));
        Host host(e);
        EXPECT_TRUE(host.read(0xA6, 0, 1).good());
        EXPECT_TRUE(host.inquiry().good());
        EXPECT_EQ(host.read(0xA5, 0, 20).outcome.transport, TransportError::DeviceGone);
        EXPECT_EQ(e.returning(), back);
        EXPECT_EQ(e.reattach(), back);
        if (!back) {
            ASSERT_TRUE(e.plug());
        }
        EXPECT_EQ(e.mode(), BootMode::Normal);
        for (int i = 0; i < 5; ++i)
            EXPECT_TRUE(host.read(0xA5, 0, 20).good());
    }
}

// The restart kind: the restart command is cut and the power-up afterwards
// forgets the boot ROM request.
TEST(PowerCut, RestartCutForgetsTheBootRomRequest)
{
    emu::Enclosure e(cut_config(PowerCut::At::Restart, 2, 1));
    Host host(e);
    ASSERT_TRUE(host.write(0x01, 0x2379, {0}).good()); // the first restart-kind command
    EXPECT_EQ(host.write(0x30, 0, {0}).outcome.transport, TransportError::DeviceGone);
    ASSERT_TRUE(e.reattach());
    EXPECT_EQ(e.mode(), BootMode::Normal);
}

struct ParseCase {
    const char *text;
    bool ok;
    PowerCut::At at;
    std::uint32_t nth;
    std::uint64_t seed;
    bool back;
    std::optional<std::uint32_t> bytes;
};

TEST(PowerCut, ParsesBothForms)
{
    const ParseCase cases[] = {
        {"3", true, PowerCut::At::FlashWrite, 3, 0, true, 0u},
        {"4:100:never", true, PowerCut::At::FlashWrite, 4, 0, false, 100u},
        {"command:412:seed=77", true, PowerCut::At::Command, 412, 77, true, std::nullopt},
        {"page:1:never", true, PowerCut::At::PageWrite, 1, 0, false, std::nullopt},
        {"efuse:2:seed=1:never", true, PowerCut::At::EfuseBurn, 2, 1, false, std::nullopt},
        {"0", false, {}, 0, 0, true, std::nullopt},
        {"command:0", false, {}, 0, 0, true, std::nullopt},
        {"command", false, {}, 0, 0, true, std::nullopt},
        {"torn:1", false, {}, 0, 0, true, std::nullopt},
        {"command:1:100", false, {}, 0, 0, true, std::nullopt},
        {"4:seed=1", false, {}, 0, 0, true, std::nullopt},
        {"disk:1:never:seed=2", false, {}, 0, 0, true, std::nullopt},
        {"disk:1:seed=x", false, {}, 0, 0, true, std::nullopt},
        {"disk:1:seed=18446744073709551615", true, PowerCut::At::DiskWrite, 1, ~0ull, true, std::nullopt},
        {"disk:1:seed=18446744073709551616", false, {}, 0, 0, true, std::nullopt},
    };
    for (const ParseCase &c : cases) {
        PowerCut p;
        ASSERT_EQ(emu::parse_power_cut(c.text, &p), c.ok) << c.text;
        if (!c.ok)
            continue;
        EXPECT_EQ(p.at, c.at) << c.text;
        EXPECT_EQ(p.nth, c.nth) << c.text;
        EXPECT_EQ(p.seed, c.seed) << c.text;
        EXPECT_EQ(p.comes_back, c.back) << c.text;
        EXPECT_EQ(p.programmed_bytes, c.bytes) << c.text;
    }
}

} // namespace
