// Boot selection after a restart: what the signature sector, the ROM request,
// the boot-control register and the flash contents make the bridge come back as.
#include "testhost.h"

#include <functional>
#include <gtest/gtest.h>

using emu::BootMode;
using emu::LinkSpeed;
using emutest::Host;

namespace
{

constexpr std::uint32_t kBootControl = 0xB3500000 + 248;

// Status 2 with sense key 0x05 and code 0x20 is the SCSI answer for an unknown command. INQUIRY
// still works in this mode, and its bytes 32 to 35 hold the revision text.
TEST(Boot, BlankFlashRunsTheBootRomWhichDoesNotKnowTheBootStateCommand)
{
    emu::Enclosure e(emutest::base_config());
    Host host(e);
    EXPECT_TRUE(e.present());
    EXPECT_EQ(e.mode(), BootMode::Rom);
    const auto r = host.read(0xA6, 0, 1);
    EXPECT_EQ(r.outcome.status, 2);
    EXPECT_EQ(r.outcome.sense_key(), 0x05);
    EXPECT_EQ(r.outcome.asc(), 0x20);
    EXPECT_EQ(r.data[0], 0); // nothing returned
    const auto inq = host.inquiry();
    ASSERT_TRUE(inq.good());
    EXPECT_EQ(std::string(inq.data.begin() + 32, inq.data.begin() + 36), "1.00");
}

// Programs golden first and normal second, with a restart after each, so the last step shows that
// the normal image wins when both are in flash. The flash is unlocked again after the first
// restart, before the second image is written.
TEST(Boot, ImagesProgrammedThroughTheFlashWindowBootAfterRestart)
{
    emu::Enclosure e(emutest::base_config());
    Host host(e);
    ASSERT_TRUE(host.unlock());
    ASSERT_TRUE(host.program_image(emutest::golden_image(), true));
    // Programming alone does not detach the device; the count goes from 1 to 2 only with the
    // restart.
    EXPECT_EQ(e.attach_count(), 1u);
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.attach_count(), 2u);
    EXPECT_EQ(e.mode(), BootMode::Golden);
    EXPECT_EQ(host.boot_state(), 2);

    ASSERT_TRUE(host.unlock());
    ASSERT_TRUE(host.program_image(emutest::normal_image(), true));
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.mode(), BootMode::Normal);
    EXPECT_EQ(host.boot_state(), 1);
    const auto v = host.read(0xA5, 0, 20);
    ASSERT_TRUE(v.good());
    EXPECT_EQ(emutest::get32(v.data.data() + 4), 28u);
    EXPECT_EQ(emutest::get32(v.data.data() + 16), 20260102u);
}

// Sends the restart command by hand and calls reattach() itself, to look at the gap between the
// two. In that gap a command ends in a transport error, not in a SCSI status.
TEST(Boot, RestartLeavesTheBusUntilTheBusReattaches)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    ASSERT_TRUE(host.write(0x30, 0, {0}).good());
    EXPECT_FALSE(e.present());
    EXPECT_TRUE(e.returning());
    EXPECT_EQ(e.reattach_delay_us(), emu::TimingProfile::fast().reenumeration_us);
    const auto gone = host.inquiry();
    EXPECT_EQ(gone.outcome.transport, emu::TransportError::DeviceGone);
    EXPECT_TRUE(e.reattach());
    EXPECT_TRUE(e.present());
    EXPECT_FALSE(e.returning());
}

// One row of the boot table: prepare changes a running normal enclosure whose flash is unlocked,
// and expected is the mode after a single restart.
struct BootCase {
    const char *name;
    std::function<void(emu::Enclosure &, Host &)> prepare;
    BootMode expected;
};

// Flips the lowest bit of one flash byte by reading its 4096-byte page, changing it and writing
// the whole page back. Offset 0x80000 + 69999 is 0x9116F, so page 0x91000 is rewritten with index
// 0x16F changed. The XOR makes sure the byte differs, whatever it held.
void corrupt_flash(Host &host, std::uint32_t offset)
{
    auto page = host.read(0x92, 0x20000000 | (offset & ~0xFFFu), 4096).data;
    page[offset & 0xFFF] ^= 0x01;
    ASSERT_TRUE(host.write_piece(0x20000000 | (offset & ~0xFFFu), page).good());
}

// An image whose signature block says something no flash can hold.
std::vector<std::uint8_t> with_field(std::vector<std::uint8_t> img, std::size_t at, std::uint32_t v)
{
    // The image came in by value, so only this copy changes and calls can be nested to set several
    // fields.
    emutest::put32(img, at, v);
    return img;
}

class BootSelection : public ::testing::TestWithParam<BootCase>
{
};

TEST_P(BootSelection, AfterRestart)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    // Each case has to start from the normal image, otherwise a golden or ROM result would not
    // show that prepare caused it.
    ASSERT_EQ(e.mode(), BootMode::Normal);
    ASSERT_TRUE(host.unlock());
    GetParam().prepare(e, host);
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.mode(), GetParam().expected);
}

// Together the rows fix the fallback order: a bad normal image gives golden, and a bad golden
// image gives the ROM. Falling back goes one way only, so a selected golden image that is damaged
// never leads to the normal one.
const BootCase kBootCases[] = {
    {"NormalUnchanged", [](emu::Enclosure &, Host &) {}, BootMode::Normal},
    {"RomRequest", [](emu::Enclosure &, Host &h) { ASSERT_TRUE(h.write(0x01, 0x2379, {0}).good()); },
     BootMode::Rom},
    {"GoldenSelected",
     [](emu::Enclosure &, Host &h) { ASSERT_TRUE(h.select_block(emutest::golden_image())); },
     BootMode::Golden},
    // One flipped byte in the first segment, in the second segment, and in its last byte.
    {"NormalCorruptFirstSegment", [](emu::Enclosure &, Host &h) { corrupt_flash(h, 0x80000); },
     BootMode::Golden},
    {"NormalCorruptSecondSegment", [](emu::Enclosure &, Host &h) { corrupt_flash(h, 0x60000 + 4999); },
     BootMode::Golden},
    {"NormalCorruptLastByte", [](emu::Enclosure &, Host &h) { corrupt_flash(h, 0x80000 + 69999); },
     BootMode::Golden},
    // A byte just past the image is not part of it.
    {"ByteAfterImageChanged", [](emu::Enclosure &, Host &h) { corrupt_flash(h, 0x80000 + 70000); },
     BootMode::Normal},
    {"NormalAndGoldenCorrupt",
     [](emu::Enclosure &, Host &h) {
         // One byte is damaged inside each image, leaving nothing to fall back to.
         corrupt_flash(h, 0x80100);
         corrupt_flash(h, 0x10100);
     },
     BootMode::Rom},
    {"GoldenSelectedButCorrupt",
     [](emu::Enclosure &, Host &h) {
         // The normal image is still intact in flash, yet it is not tried once the golden block is
         // selected.
         ASSERT_TRUE(h.select_block(emutest::golden_image()));
         corrupt_flash(h, 0x10100);
     },
     BootMode::Rom},
    {"ImageForAnotherChip",
     [](emu::Enclosure &, Host &h) { ASSERT_TRUE(h.program_image(emutest::normal_image(11), true)); },
     BootMode::Golden},
    // Corrupt blocks: a checked region or a segment far larger than the flash
    // is a bad block like any other, whatever it would cost to check it.
    {"NormalBlockAsksForA4GiBCheck",
     [](emu::Enclosure &, Host &h) {
         // The word at offset 24 becomes 0xFFFFFFF0, 16 bytes short of 4 GiB. The block must be
         // refused and golden booted.
         ASSERT_TRUE(h.select_block(with_field(emutest::normal_image(), 24, 0xFFFFFFF0)));
     },
     BootMode::Golden},
    {"NormalBlockCheckEndsPast4GiB",
     [](emu::Enclosure &, Host &h) {
         // The words at offsets 20 and 24 add up to 0x1FFFFEFF0, which no longer fits in 32 bits.
         // A sum kept in 32 bits would wrap to 0xFFFFEFF0, so this row covers the overflow.
         ASSERT_TRUE(
             h.select_block(with_field(with_field(emutest::normal_image(), 20, 0xFFFFF000), 24, 0xFFFFFFF0)));
     },
     BootMode::Golden},
    {"NormalBlockSegmentPastTheFlash",
     [](emu::Enclosure &, Host &h) {
         // Here the oversized word is at offset 36, in a segment's entry rather than in the
         // checked region.
         ASSERT_TRUE(h.select_block(with_field(emutest::normal_image(), 36, 0xFFFFFFF0)));
     },
     BootMode::Golden},
    {"GoldenBlockAsksForA4GiBCheck",
     [](emu::Enclosure &, Host &h) {
         // The same oversized word in the golden block ends in the ROM, as there is no image after
         // golden.
         ASSERT_TRUE(h.select_block(with_field(emutest::golden_image(), 24, 0xFFFFFFF0)));
     },
     BootMode::Rom},
    {"SignatureSectorErased",
     [](emu::Enclosure &, Host &h) {
         // 0xFF is the erased state of flash. Without a signature neither image is booted, though
         // the data of both is untouched.
         ASSERT_TRUE(h.write_piece(0xAC004000, std::vector<std::uint8_t>(4096, 0xFF)).good());
     },
     BootMode::Rom},
};

INSTANTIATE_TEST_SUITE_P(Cases, BootSelection, ::testing::ValuesIn(kBootCases), emutest::CaseName());

// The first restart uses up the request, so the second one finds the normal image again with no
// further command.
TEST(Boot, RomRequestLastsOneRestart)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    ASSERT_TRUE(host.write(0x01, 0x2379, {0}).good());
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.mode(), BootMode::Rom);
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.mode(), BootMode::Normal);
}

TEST(Boot, ForceUsb2BitLowersTheLinkAfterRestartUntilPowerCycle)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    ASSERT_EQ(e.link_speed(), LinkSpeed::Super);
    // The low three bits of this register follow the link: 4 at Super speed, 0 at High.
    EXPECT_EQ(host.reg(0xB300C70C) & 7, 4u);
    ASSERT_TRUE(host.set_reg(kBootControl, 1));
    EXPECT_EQ(e.link_speed(), LinkSpeed::Super); // only after the restart
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.link_speed(), LinkSpeed::High);
    EXPECT_EQ(host.reg(0xB300C70C) & 7, 0u);
    EXPECT_EQ(host.reg(kBootControl), 1u);
    // A restart keeps the boot-control value, while losing power clears it, and the link is back
    // at Super speed after plugging in.
    e.unplug();
    EXPECT_FALSE(e.present());
    ASSERT_TRUE(e.plug());
    EXPECT_EQ(e.link_speed(), LinkSpeed::Super);
    EXPECT_EQ(host.reg(kBootControl), 0u);
}

TEST(Boot, ReadsAndWritesOfTheRunningFirmwareDependOnTheMode)
{
    // A golden-only enclosure answers the firmware commands; the version is the golden one.
    emu::EnclosureConfig c = emutest::base_config();
    c.golden_image = emutest::golden_image();
    c.boot_from = BootMode::Golden;
    emu::Enclosure e(c);
    Host host(e);
    EXPECT_EQ(e.mode(), BootMode::Golden);
    const auto v = host.read(0xA5, 0, 20);
    ASSERT_TRUE(v.good());
    // 5 is the golden image's version number; the normal image of the earlier test reports 28.
    EXPECT_EQ(emutest::get32(v.data.data() + 4), 5u);
    // The version structure at the series address holds the same record.
    const auto s = host.read(0x92, 0x8C013000, 24);
    ASSERT_TRUE(s.good());
    // The record starts 4 bytes into the structure, which is why 24 bytes are read to compare 20.
    EXPECT_TRUE(std::equal(v.data.begin(), v.data.end(), s.data.begin() + 4));
}

} // namespace
