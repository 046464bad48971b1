// A restart seen through the guest's hot-plug messages: the bridge leaves,
// comes back through a new enumeration, at the speed its force-USB2 bit
// says and with the identity of what it runs, and answers in the mode it was
// sent to.
#include "bridge/bridgetypes.h"
#include "bridge/sptiupdate.h"
#include "platform/linux/bridgeregistry.h"
#include "platform/linux/sysfs.h"
#include "platform/platform.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

struct Seen {
    std::vector<platform::DeviceChange> changes;
    bool removed() const
    {
        for (const auto &c : changes)
            if (!c.arrival && c.kind == platform::kNotifyDisk)
                return true;
        return false;
    }
    bool arrivedAfterRemoval() const
    {
        bool gone = false;
        for (const auto &c : changes) {
            gone = gone || (!c.arrival && c.kind == platform::kNotifyDisk);
            if (gone && c.arrival && c.kind == platform::kNotifyDisk)
                return true;
        }
        return false;
    }
};

struct Comeback {
    int bootState;
    const char *speed;     // the USB device's speed attribute
    const char *productId; // its idProduct: the boot ROM shows its own identity
};

// Restarts the bridge into `target` (at USB 2 with `forceUsb2`), waits for
// its return and checks how it came back.
void restart_into(Dlist::list &list, int target, const std::string &image, bool forceUsb2,
                  const Comeback &expected, Seen &seen)
{
    const std::uint32_t uuid = vmrig::hex_setting("VMRIG_UUID");
    Dlist::DEVICE_INF *dev = vmrig::find_bridge(list, uuid);
    ASSERT_NE(dev, nullptr);
    const std::string usbBefore = lnx::BridgeRegistry::identity(
        vmrig::usb_device_of_disk(vmrig::disk_of_path(dev->userData(Dlist::RoleDevicePath))));
    ASSERT_FALSE(usbBefore.empty());

    dev->open_fd();
    ASSERT_FALSE(dev->is_invalid());
    SptiUpdate up;
    ASSERT_EQ(up.fw_write_unlock(*dev), 0);
    ASSERT_EQ(up.change_boot_to(*dev, target, image), 0);
    seen.changes.clear();
    ASSERT_EQ(up.fw_restart(*dev, forceUsb2, 0), 0);
    dev->close_fd();

    ASSERT_TRUE(vmrig::wait_until([&] { return seen.removed(); }, 20)) << "no removal message";
    ASSERT_TRUE(vmrig::wait_until([&] { return seen.arrivedAfterRemoval(); }, 30)) << "no arrival message";
    ASSERT_TRUE(vmrig::wait_for_usb_disks(1, 20));

    list.devices.clear();
    vmrig::search(&list);
    dev = vmrig::find_bridge(list, uuid);
    ASSERT_NE(dev, nullptr) << "the bridge is not found after its restart";
    const std::string usbAfter = lnx::BridgeRegistry::identity(
        vmrig::usb_device_of_disk(vmrig::disk_of_path(dev->userData(Dlist::RoleDevicePath))));
    EXPECT_NE(usbAfter, usbBefore) << "the bridge came back without a new enumeration";
    const std::string usb =
        vmrig::usb_device_of_disk(vmrig::disk_of_path(dev->userData(Dlist::RoleDevicePath)));
    EXPECT_EQ(lnx::read_attr(usb, "speed"), expected.speed);
    EXPECT_EQ(lnx::read_attr(usb, "idProduct"), expected.productId);

    dev->open_fd();
    ASSERT_FALSE(dev->is_invalid());
    std::uint8_t state = 0;
    ASSERT_EQ(up.get_boot(*dev, &state), 0);
    EXPECT_EQ(state, expected.bootState);
    dev->close_fd();
}

TEST(Restart, ToBootRomAndBackToNormalFirmware)
{
    Seen seen;
    auto &notifications = platform::backend().notifications();
    notifications.setSink([&](const platform::DeviceChange &c) { seen.changes.push_back(c); });
    std::uint32_t error = 0;
    ASSERT_TRUE(notifications.start(platform::kNotifyDisk, &error)) << error;

    ASSERT_TRUE(vmrig::wait_for_usb_disks(1, 30));
    Dlist::list list;
    vmrig::search(&list);
    ASSERT_EQ(list.devices.size(), 1u);

    // Into the boot ROM at USB 2, then back to the normal firmware at USB 3.
    restart_into(list, BOOT_ROM, "", true, {BOOT_ROM, "480", "0102"}, seen);
    if (HasFatalFailure())
        return;
    restart_into(list, BOOT_FLASH, vmrig::setting("VMRIG_NORMAL_IMAGE"), false, {BOOT_FLASH, "5000", "0101"},
                 seen);

    notifications.stop(platform::kNotifyDisk, &error);
    notifications.setSink({});
}

} // namespace
