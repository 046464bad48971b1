// A bridge that answers its chip-ID read with good status but half the
// bytes, through the guest's real usb-storage and sg drivers: the residual
// reaches the seam's result, the vendor read fails, the search does not take
// the device and the format gate refuses its disk, while a sound bridge on
// the same bus is found and formatted.
#include "bridge/dhandle.h"
#include "bridge/sptiusb_p.h"
#include "platform/errors.h"
#include "platform/linux/sysfs.h"
#include "platform/platform.h"
#include "qtbridge/enum_usb_common.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace
{

// The hardware-ID register of a bridge on product revision 1.00.
constexpr std::uint32_t kHwIdRegister = 0xB35000C8;

std::string usb_disk_with_serial(const std::string &serial)
{
    for (const std::string &disk : vmrig::usb_disks())
        if (lnx::read_attr(vmrig::usb_device_of_disk(disk), "serial") == serial)
            return disk;
    return {};
}

} // namespace

TEST(ShortReply, AChipIdAnsweredShortIsNoBridgeForTheSearchNorTheGate)
{
    ASSERT_TRUE(vmrig::wait_for_usb_disks(2, 30));
    const std::string shortDisk = usb_disk_with_serial(vmrig::setting("VMRIG_SHORT_SERIAL"));
    ASSERT_FALSE(shortDisk.empty());
    const std::string shortPath = "/dev/" + shortDisk;

    // The seam: good status, 2 of 4 bytes, the rest zero and not the stale bytes.
    platform::DeviceIo &io = platform::backend().deviceIo();
    platform::NativeHandle h = platform::kInvalidHandle;
    ASSERT_EQ(io.open(shortPath, &h), 0u);
    std::uint8_t cdb[16] = {0xE2, 0, 0, 0, 0xA2};
    for (int i = 0; i < 4; ++i)
        cdb[8 + i] = std::uint8_t(kHwIdRegister >> (8 * i));
    cdb[12] = 4;
    std::uint8_t data[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    platform::PassThroughRequest request;
    request.cdb = cdb;
    request.cdbLength = 16;
    request.data = data;
    request.length = 4;
    request.direction = platform::kDataIn;
    platform::PassThroughResult result;
    EXPECT_EQ(io.passThrough(h, request, &result), 0u);
    EXPECT_EQ(result.scsiStatus, 0);
    EXPECT_EQ(result.residual, 2u) << "the kernel's residual count";
    EXPECT_EQ(data[2], 0);
    EXPECT_EQ(data[3], 0);
    io.close(h);

    // The vendor layer: the read fails with its own code.
    {
        dHandle dev;
        ASSERT_EQ(dev.open(shortPath), 0);
        std::uint8_t reg[4] = {};
        EXPECT_EQ(SptiUsb_p().read_reg(dev, kHwIdRegister, reg, 4), int(platform::kErrorShortTransfer));
        dev.close();
    }

    // The search keeps only the sound bridge.
    Dlist::list list;
    vmrig::search(&list);
    ASSERT_EQ(list.devices.size(), 1u);
    Dlist::DEVICE_INF *sound = vmrig::find_bridge(list, vmrig::hex_setting("VMRIG_SOUND_UUID"));
    ASSERT_NE(sound, nullptr);
    const std::string soundPath = sound->userData(Dlist::RoleDevicePath);
    EXPECT_EQ(vmrig::disk_of_path(soundPath), usb_disk_with_serial(vmrig::setting("VMRIG_SOUND_SERIAL")));

    // The gate: the short one's disk is refused and left alone; the sound
    // one's is formatted.
    auto &formatter = platform::backend().formatter();
    std::string output;
    // The short one carries the identity of its own USB device, so only the
    // chip-ID rule can refuse it.
    platform::FormatRequest shortRequest{shortPath, "GPT", "exFAT", "SHORT"};
    ASSERT_EQ(io.open(shortPath, &h), 0u);
    EXPECT_EQ(io.queryUsbIdentity(h, &shortRequest.usb), 0u);
    io.close(h);
    shortRequest.icUuid = 0x12345678;
    EXPECT_NE(formatter.format(shortRequest, &output), 0) << output;
    EXPECT_NE(output.find("has not answered"), std::string::npos) << output;
    std::printf("the format of %s: %s\n", shortPath.c_str(), output.c_str());
    EXPECT_FALSE(vmrig::wait_until([&] { return ::access((shortPath + "1").c_str(), F_OK) == 0; }, 3))
        << "a partition appeared on the refused disk";
    output.clear();
    EXPECT_EQ(formatter.format(vmrig::checked_request(*sound, "GPT", "exFAT", "SOUND"), &output), 0) << output;
}
