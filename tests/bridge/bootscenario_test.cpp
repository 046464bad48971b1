// The firmware update a production line runs, end to end on the emulated
// bridge: golden image, boot golden, normal image, boot normal, restart.
#include "bridge/bridgetypes.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "tests/bridge/onbridge.h"

#include <gtest/gtest.h>

namespace iw = imagewriter;
using namespace onbridge;

namespace
{

class BootScenario : public OnBridge
{
};

TEST_F(BootScenario, GoldenThenNormalAndBackRunningTheNewFirmware)
{
    iw::FirmwareSpec old_spec = normal_spec(12000, 0);
    old_spec.major = 1;
    old_spec.minor = 0;
    old_spec.patch = 0;
    plug(config_running(iw::build_firmware(old_spec)));
    const std::string golden = save("golden.bin", iw::build_firmware(golden_spec()));
    const iw::FirmwareSpec new_spec = normal_spec(90000, 7000);
    const std::string normal = save("normal.bin", iw::build_firmware(new_spec));
    SptiUpdate up;
    std::uint8_t state = 0;

    // Golden image, and boot it.
    ASSERT_EQ(up.fw_write_unlock(h), 0);
    ASSERT_EQ(up.write_fw_bin(h, golden, {}), 0) << log();
    ASSERT_EQ(up.change_boot_to(h, BOOT_GOLDEN, golden), 0) << log();
    ASSERT_EQ(up.fw_restart(h, false, 0), 0);
    EXPECT_TRUE(h.is_invalid());
    come_back();
    up.get_boot(h, &state);
    ASSERT_EQ(state, BOOT_GOLDEN);
    int major = 0, minor = 0, patch = 0;
    ASSERT_EQ(up.get_fw_ver(h, &major, &minor, &patch), 0);
    EXPECT_EQ(major, 1);

    // Normal image from the golden firmware, recorded in the signature sector.
    ASSERT_EQ(up.fw_write_unlock(h), 0);
    ASSERT_EQ(up.write_fw_bin(h, normal, {}), 0) << log();
    ASSERT_EQ(up.set_force_disk(h, true), 0);
    ASSERT_EQ(up.change_boot_to(h, BOOT_FLASH, normal), 0) << log();
    const iw::Bytes image = iw::build_firmware(new_spec);
    const auto sector = dev->signature_sector();
    EXPECT_TRUE(std::equal(image.begin(), image.begin() + 2048, sector.begin()));
    ASSERT_EQ(up.fw_restart(h, false, 0), 0);
    come_back();

    // Back, running the new normal firmware.
    up.get_boot(h, &state);
    EXPECT_EQ(state, BOOT_FLASH);
    ASSERT_EQ(up.get_fw_ver(h, &major, &minor, &patch), 0);
    EXPECT_EQ(std::vector<int>({major, minor, patch}), std::vector<int>({2, 1, 5}));
    std::string date;
    ASSERT_EQ(SptiUsb().get_fwver_str(h, nullptr, &date), 0);
    EXPECT_EQ(date, "2026.12.01");
    EXPECT_EQ(dev->flash(0x40000, 90000), new_spec.segments[0].data);
    EXPECT_EQ(dev->flash(0x70000, 7000), new_spec.segments[1].data);
    EXPECT_EQ(dev->attach_count(), 3u);
}

TEST_F(BootScenario, BlankBridgeInBootRomTakesAGoldenImage)
{
    plug(config_running({}));
    SptiUpdate up;
    std::uint8_t state = 0;
    up.get_boot(h, &state);
    ASSERT_EQ(state, BOOT_ROM);

    const std::string golden = save("golden.bin", iw::build_firmware(golden_spec()));
    std::vector<int> progress;
    ASSERT_EQ(up.fw_write_unlock(h), 0);
    ASSERT_EQ(up.write_fw_bin(h, golden, [&](int n) { progress.push_back(n); }), 0) << log();
    // The boot ROM takes one page per transfer: 30000 bytes in 8 pieces cut at
    // the pages, the highest (the part page) first, the lowest last.
    ASSERT_EQ(progress.size(), 8u);
    EXPECT_EQ(progress.front(), 30000 - 7 * 4096);
    EXPECT_EQ(progress.back(), 4096);
    ASSERT_EQ(up.change_boot_to(h, BOOT_GOLDEN, golden), 0) << log();
    ASSERT_EQ(up.fw_restart(h, false, 0), 0);
    come_back();
    up.get_boot(h, &state);
    EXPECT_EQ(state, BOOT_GOLDEN);
}

} // namespace
