// A command the enclosure takes and never answers: the kernel's timeout and
// error handling run (usb-storage aborts and resets the transport; uas kills
// the command's transfers and resets the device), the tool's call ends with
// the timeout result after the command's own timeout, and the same device
// node serves the next commands.
#include "bridge/bridgetypes.h"
#include "bridge/sptiupdate.h"
#include "platform/errors.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(Timeout, UnansweredCommandEndsWithTheTimeoutAndTheDeviceServesAgain)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(1, 30));
    Dlist::list list;
    vmrig::search(&list);
    Dlist::DEVICE_INF *dev = vmrig::find_bridge(list, vmrig::hex_setting("VMRIG_UUID"));
    ASSERT_NE(dev, nullptr);
    const std::string disk = vmrig::disk_of_path(dev->userData(Dlist::RoleDevicePath));
    dev->open_fd();
    ASSERT_FALSE(dev->is_invalid());

    SptiUpdate up;
    std::uint32_t id = 0;
    EXPECT_EQ(up.read_flash_id(*dev, &id), int(platform::kErrorSemTimeout));

    // The error handling has finished and the device answers again, on the
    // handle the tool holds: no new enumeration was needed.
    ASSERT_EQ(up.read_flash_id(*dev, &id), 0);
    EXPECT_NE(id, 0u);
    int major = -1, minor = -1, patch = -1;
    ASSERT_EQ(up.get_fw_ver(*dev, &major, &minor, &patch), 0);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
              vmrig::setting("VMRIG_FW_VERSION"));
    std::uint8_t state = 0;
    EXPECT_EQ(up.get_boot(*dev, &state), 0);
    EXPECT_EQ(state, BOOT_FLASH);
    dev->close_fd();
    EXPECT_EQ(vmrig::usb_disks(), std::vector<std::string>{disk});
}

} // namespace
