// A bridge that drops off the bus in the middle of a command: the command
// ends with the transport's failure result, nothing hangs, and the device is
// gone from the tree.
#include "bridge/sptiupdate.h"
#include "platform/errors.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

namespace
{

TEST(DropOff, CommandFailsWithTheTransportResultAndTheDeviceIsGone)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(1, 30));
    Dlist::list list;
    vmrig::search(&list);
    ASSERT_EQ(list.devices.size(), 1u);
    Dlist::DEVICE_INF &dev = list.devices.front();
    dev.open_fd();
    ASSERT_FALSE(dev.is_invalid());

    // The enclosure is scripted to leave at its first hardware-DMA switch.
    const int rc = SptiUpdate().hwdma_set_enable(dev, 0);
    dev.close_fd();
    // The kernel ends the command with a transport error (transient: the
    // transport sends it once more), and the second try finds the device gone.
    EXPECT_EQ(rc, int(platform::kErrorDeviceNotConnected));

    EXPECT_TRUE(vmrig::wait_for_usb_disks(0, 20)) << "the disk is still there";
    list.devices.clear();
    vmrig::search(&list);
    EXPECT_TRUE(list.devices.empty());
}

} // namespace
