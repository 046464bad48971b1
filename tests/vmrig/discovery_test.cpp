// Discovery on the guest's USB tree: two bridges (one at high speed, one at
// super speed) and a USB stick that is no bridge.
#include "platform/linux/sysfs.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <set>

namespace
{

TEST(Discovery, TreeWalkFindsBothBridgesAndRejectsTheStick)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(3, 30)) << "the kernel shows " << vmrig::usb_disks().size()
                                                  << " USB disks, not the bridges' two and the stick's";
    Dlist::list list;
    vmrig::search(&list);
    ASSERT_EQ(list.devices.size(), 2u) << "the search keeps exactly the two bridges";

    std::set<std::string> speeds;
    std::set<std::string> serials;
    std::set<std::string> bridgeDisks;
    for (const auto &uuidText : vmrig::words(vmrig::setting("VMRIG_BRIDGE_UUIDS"))) {
        const auto uuid = static_cast<std::uint32_t>(std::stoul(uuidText, nullptr, 16));
        Dlist::DEVICE_INF *dev = vmrig::find_bridge(list, uuid);
        ASSERT_NE(dev, nullptr) << "no bridge with IC UUID " << uuidText;
        const std::string disk = vmrig::disk_of_path(dev->userData(Dlist::RoleDevicePath));
        ASSERT_FALSE(disk.empty()) << dev->userData(Dlist::RoleDevicePath);
        bridgeDisks.insert(disk);
        const std::string usb = vmrig::usb_device_of_disk(disk);
        speeds.insert(lnx::read_attr(usb, "speed"));
        serials.insert(lnx::read_attr(usb, "serial"));
        EXPECT_FALSE(dev->userData(Dlist::RoleInterfacePath).empty());
    }
    EXPECT_EQ(speeds, (std::set<std::string>{"480", "5000"}));
    const auto expectedSerials = vmrig::words(vmrig::setting("VMRIG_BRIDGE_SERIALS"));
    EXPECT_EQ(serials, std::set<std::string>(expectedSerials.begin(), expectedSerials.end()));

    // The stick is a USB disk like the others, but not one of the found ones.
    std::vector<std::string> others;
    for (const auto &disk : vmrig::usb_disks())
        if (!bridgeDisks.count(disk))
            others.push_back(disk);
    ASSERT_EQ(others.size(), 1u);
    const std::string stick = lnx::canonical("/sys/block/" + others[0]) + "/device";
    EXPECT_EQ(lnx::read_attr(stick, "rev"), vmrig::setting("VMRIG_STICK_REVISION"));
}

} // namespace
