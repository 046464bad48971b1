// State kept in a folder between runs, and the durations the bridge reports.
#include "testhost.h"

#include "emulator/log.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

using emu::BootMode;
using emutest::Host;

namespace
{

class StateDir : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path() /
               ("emu_state_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_F(StateDir, FirmwareEfuseAndTrackIdSurviveARestartOfTheProgram)
{
    emu::EnclosureConfig c = emutest::base_config(); // blank flash at first
    c.state_dir = dir_.string();
    {
        emu::Enclosure e(c);
        Host host(e);
        ASSERT_EQ(e.mode(), BootMode::Rom);
        ASSERT_TRUE(host.unlock());
        ASSERT_TRUE(host.program_image(emutest::golden_image(), true));
        ASSERT_TRUE(host.write(0x17, 0x80, {0x77}).good());
        ASSERT_TRUE(host.set_reg(0xB3500000 + 216, 0xBEEF));
        ASSERT_TRUE(host.restart());
        ASSERT_EQ(e.mode(), BootMode::Golden);
        ASSERT_TRUE(host.unlock());
        ASSERT_TRUE(host.program_image(emutest::normal_image(), true));
    } // saved when the enclosure goes
    emu::Enclosure again(c);
    EXPECT_EQ(again.mode(), BootMode::Normal);
    EXPECT_EQ(again.efuse(0x80), 0x77);
    EXPECT_EQ(again.track_id(), 0xBEEFu);
    // The golden image is still known: a broken normal image falls back to it.
    Host host(again);
    ASSERT_TRUE(host.unlock());
    ASSERT_TRUE(host.write_piece(0x20000000 | 0x80000, std::vector<std::uint8_t>(4096, 0)).good());
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(again.mode(), BootMode::Golden);
}

TEST_F(StateDir, ConfiguredImagesAreNotReappliedOverASavedState)
{
    emu::EnclosureConfig c = emutest::flashed_config();
    c.state_dir = dir_.string();
    {
        emu::Enclosure e(c);
        Host host(e);
        ASSERT_TRUE(host.unlock());
        ASSERT_TRUE(host.write_piece(0xAC004000, std::vector<std::uint8_t>(4096, 0xFF)).good());
    }
    emu::Enclosure again(c);
    EXPECT_EQ(again.mode(), BootMode::Rom);
}

// A saved signature sector holding a corrupt block: the next start boots as
// the bridge does with a bad block (the golden image it remembers, else the
// boot ROM) and the enclosure still answers, so the host can mend it.
TEST_F(StateDir, ASavedCorruptBlockBootsLikeABadBlockAtTheNextStart)
{
    const struct {
        const char *name;
        bool golden_bad_too;
        BootMode expected;
    } cases[] = {
        {"bad normal block, good golden", false, BootMode::Golden},
        {"bad normal and golden blocks", true, BootMode::Rom},
    };
    const auto corrupt = [](std::vector<std::uint8_t> img) {
        emutest::put32(img, 24, 0xFFFFFFF0); // a checked region of almost 4 GiB
        return img;
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(t.name);
        std::filesystem::remove_all(dir_);
        emu::EnclosureConfig c = emutest::flashed_config();
        c.state_dir = dir_.string();
        {
            emu::Enclosure e(c);
            Host host(e);
            ASSERT_TRUE(host.unlock());
            if (t.golden_bad_too) { // the golden block the bridge remembers
                ASSERT_TRUE(host.select_block(corrupt(emutest::golden_image())));
            }
            ASSERT_TRUE(host.select_block(corrupt(emutest::normal_image())));
        } // saved when the enclosure goes
        emu::Enclosure again(c);
        EXPECT_TRUE(again.present());
        EXPECT_EQ(again.mode(), t.expected);
        Host host(again);
        EXPECT_TRUE(host.inquiry().good());
        // Selecting the good image again mends it.
        ASSERT_TRUE(host.unlock());
        ASSERT_TRUE(host.select_block(emutest::normal_image()));
        ASSERT_TRUE(host.restart());
        EXPECT_EQ(again.mode(), BootMode::Normal);
    }
}

TEST_F(StateDir, LoadOfAMissingOrMismatchedStateFails)
{
    emu::Enclosure e(emutest::flashed_config());
    EXPECT_EQ(e.load_state(dir_.string()), -1);
    ASSERT_EQ(e.save_state(dir_.string()), 0);
    emu::EnclosureConfig small = emutest::flashed_config();
    small.flash_capacity = 4u << 20;
    emu::Enclosure other(small);
    EXPECT_EQ(other.load_state(dir_.string()), -1);
    EXPECT_EQ(e.load_state(dir_.string()), 0);
}

TEST_F(StateDir, FailuresGoToTheInstalledLogSinkOnly)
{
    std::vector<std::string> lines;
    const emu::LogSink previous = emu::set_log_sink(
        [&](emu::LogSeverity severity, const std::string &where, const std::string &message) {
            lines.push_back(std::string(severity == emu::LogSeverity::Error ? "E " : "W ") + where + ": " +
                            message);
        });
    emu::Enclosure e(emutest::flashed_config());
    EXPECT_EQ(e.load_state(dir_.string()), -1);
    emu::set_log_sink(previous);
    EXPECT_EQ(e.load_state(dir_.string()), -1); // no longer ours
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "E Enclosure::load_state: cannot read " + dir_.string() + "/flash.bin");
}

TEST(Timing, DurationsFollowTheProfile)
{
    emu::EnclosureConfig c = emutest::flashed_config();
    c.timing = emu::TimingProfile::realistic();
    emu::Enclosure e(c);
    Host host(e);
    const auto t = emu::TimingProfile::realistic();

    const auto small = host.read(0xA6, 0, 1).outcome.duration_us;
    EXPECT_GE(small, t.command_latency_usb3_us);
    EXPECT_LT(small, t.command_latency_usb2_us);

    // A 64 KiB read-back: latency, the serial flash read and the bus transfer.
    const auto read = host.read(0x92, 0x20000000, 65536).outcome.duration_us;
    EXPECT_GE(read, t.command_latency_usb3_us + 65536ull * 1000000 / t.flash_read_bytes_per_s);

    // A whole aligned 64 KiB block: one block erase and 256 page programs.
    ASSERT_TRUE(host.unlock());
    std::vector<std::uint8_t> a(4);
    emutest::put32(a, 0, 0x20200000);
    ASSERT_TRUE(host.write(0x10, 0x20200000, a).good());
    const auto w = host.write(0x11, 0, std::vector<std::uint8_t>(65536, 0)).outcome.duration_us;
    const std::uint64_t flash = t.flash_block_erase_us + 256ull * t.flash_page_program_us;
    EXPECT_GE(w, flash);
    EXPECT_LT(w, flash + 2 * t.flash_sector_erase_us);
    // Sixteen unaligned sectors cost sixteen sector erases.
    emutest::put32(a, 0, 0x20201000);
    ASSERT_TRUE(host.write(0x10, 0x20201000, a).good());
    const auto w2 = host.write(0x11, 0, std::vector<std::uint8_t>(65536, 0)).outcome.duration_us;
    EXPECT_GE(w2, 16ull * t.flash_sector_erase_us);

    // USB 2 after a forced-USB2 restart is slower for the same transfer.
    ASSERT_TRUE(host.set_reg(0xB3500000 + 248, 1));
    ASSERT_TRUE(host.write(0x30, 0, {0}).good());
    EXPECT_EQ(e.reattach_delay_us(), t.reenumeration_us);
    ASSERT_TRUE(e.reattach());
    const auto read2 = host.read(0x92, 0x20000000, 65536).outcome.duration_us;
    EXPECT_GE(read2, read + (t.command_latency_usb2_us - t.command_latency_usb3_us));
}

} // namespace
