// Boot selection after a restart: what the signature sector, the ROM request
// and the flash contents make the bridge come back as.
#include "testhost.h"

#include <gtest/gtest.h>

using emu::BootMode;
using emutest::Host;
using emutest::ImageSpec;
using emutest::make_image;

namespace {

emu::EnclosureConfig base_config()
{
    emu::EnclosureConfig c;
    c.model = *emu::model_identity(7);
    c.timing = emu::TimingProfile::fast();
    return c;
}

std::vector<std::uint8_t> golden_image()
{
    ImageSpec s;
    s.kind = 2;
    s.flash_address = 0x10000;
    s.version[1] = 5;
    return make_image(s);
}

std::vector<std::uint8_t> normal_image()
{
    ImageSpec s;
    s.flash_address = 0x80000;
    s.payload = 70000;
    s.seed = 9;
    return make_image(s);
}

TEST(Boot, BlankFlashRunsTheBootRom)
{
    emu::Enclosure e(base_config());
    Host host(e);
    EXPECT_TRUE(e.present());
    EXPECT_EQ(e.mode(), BootMode::Rom);
    EXPECT_EQ(host.boot_state(), 0); // the boot ROM does not know the boot-state command
    const auto r = host.read(0xA6, 0, 1);
    EXPECT_EQ(r.outcome.status, 2);
    EXPECT_EQ(r.outcome.asc(), 0x20);
    const auto inq = host.inquiry();
    ASSERT_TRUE(inq.good());
    EXPECT_EQ(std::string(inq.data.begin() + 32, inq.data.begin() + 36), "1.00");
}

TEST(Boot, ProgrammedImagesBootAfterRestart)
{
    emu::Enclosure e(base_config());
    Host host(e);
    ASSERT_TRUE(host.unlock());
    ASSERT_TRUE(host.program_image(golden_image(), true));
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.mode(), BootMode::Golden);
    EXPECT_EQ(host.boot_state(), 2);

    ASSERT_TRUE(host.unlock());
    ASSERT_TRUE(host.program_image(normal_image(), true));
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.mode(), BootMode::Normal);
    EXPECT_EQ(host.boot_state(), 1);
    const auto v = host.read(0xA5, 0, 20);
    ASSERT_TRUE(v.good());
    EXPECT_EQ(emutest::get32(v.data.data() + 4), 28u);
}

} // namespace
