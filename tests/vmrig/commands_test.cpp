// Vendor commands through the guest's sg driver and usb-storage: INQUIRY,
// the boot state, the firmware version, the eFuse, and device memory written
// and read back through the flash window in more than one transfer.
#include "bridge/bridgetypes.h"
#include "bridge/spti.h"
#include "bridge/sptiperiph.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiupdate_p.h"
#include "platform/errors.h"
#include "platform/linux/sgdeviceio.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include <string>
#include <vector>

namespace
{

class Commands : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(vmrig::wait_for_usb_disks(1, 30));
        vmrig::search(&m_list);
        ASSERT_EQ(m_list.devices.size(), 1u);
        m_dev = &m_list.devices.front();
        m_dev->open_fd();
        ASSERT_FALSE(m_dev->is_invalid());
    }
    void TearDown() override
    {
        if (m_dev)
            m_dev->close_fd();
    }
    Dlist::list m_list;
    Dlist::DEVICE_INF *m_dev = nullptr;
};

TEST_F(Commands, InquiryBootStateVersionAndEfuse)
{
    std::uint8_t inquiry[96] = {};
    ASSERT_EQ(InquiryProperty(*m_dev, inquiry, 10), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(inquiry + 8), 8), vmrig::setting("VMRIG_INQUIRY_VENDOR"));
    EXPECT_EQ(std::string(reinterpret_cast<char *>(inquiry + 32), 4), vmrig::setting("VMRIG_REVISION"));

    SptiUpdate up;
    std::uint8_t state = 0;
    ASSERT_EQ(up.get_boot(*m_dev, &state), 0);
    EXPECT_EQ(state, BOOT_FLASH);
    int major = -1, minor = -1, patch = -1;
    ASSERT_EQ(up.get_fw_ver(*m_dev, &major, &minor, &patch), 0);
    EXPECT_EQ(std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch),
              vmrig::setting("VMRIG_FW_VERSION"));

    std::uint32_t uuid = 0;
    ASSERT_EQ(SptiPeriph().efuse_read_ic_uuid(*m_dev, &uuid), 0);
    EXPECT_EQ(uuid, vmrig::hex_setting("VMRIG_UUID"));
}

TEST_F(Commands, FlashWindowWriteAndReadBackBeyondOneTransfer)
{
    SptiUpdate_p p;
    ASSERT_EQ(p.fw_write_unlock(*m_dev), 0);
    std::uint32_t piece = 0;
    ASSERT_EQ(p.get_fw_max_bufSize(*m_dev, &piece), 0);
    ASSERT_EQ(piece, 65536u);

    // 96 KiB plus an odd tail, at a flash offset clear of the images: two
    // full transfers and a short one each way.
    const std::uint32_t offset = 0x200000;
    std::vector<std::uint8_t> data(96 * 1024 + 4096 + 100);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>((i * 131 + (i >> 12)) & 0xFF);
    ASSERT_EQ(p.write_mem(*m_dev, SptiUpdate_p::kFlashWindow | offset, data.data(),
                          static_cast<std::uint32_t>(data.size()), piece),
              0);

    std::vector<std::uint8_t> back(data.size(), 0);
    for (std::uint32_t done = 0; done < back.size();) {
        const std::uint32_t n =
            std::min<std::uint32_t>(piece, static_cast<std::uint32_t>(back.size()) - done);
        ASSERT_EQ(p.read_mem(*m_dev, SptiUpdate_p::kFlashWindow | (offset + done), back.data() + done, n), 0)
            << "at " << done;
        done += n;
    }
    EXPECT_TRUE(back == data) << "the flash window reads back other bytes than were written";

    // One read beyond the firmware's largest transfer is the device's to refuse.
    std::vector<std::uint8_t> big(2 * piece);
    EXPECT_NE(p.read_mem(*m_dev, SptiUpdate_p::kFlashWindow | offset, big.data(), 2 * piece), 0);
}

std::string queue_attribute(const std::string &disk, const char *name)
{
    std::ifstream in("/sys/block/" + disk + "/queue/" + name);
    std::string value;
    std::getline(in, value);
    return value;
}

// The host adapter's transfer limit (usb-storage's or uas's queue) is the
// backend's: a read of exactly that size goes through the kernel, one
// block more is refused before it is sent.
TEST_F(Commands, TransferUpToTheHostAdaptersLimit)
{
    const std::string disk = vmrig::disk_of_path(m_dev->userData(Dlist::RoleDevicePath));
    ASSERT_FALSE(disk.empty());
    const std::string kb = queue_attribute(disk, "max_hw_sectors_kb");
    std::printf("VMRIG QUEUE %s max_hw_sectors_kb=%s max_sectors_kb=%s dma_alignment=%s\n", disk.c_str(),
                kb.c_str(), queue_attribute(disk, "max_sectors_kb").c_str(),
                queue_attribute(disk, "dma_alignment").c_str());
    const std::uint64_t limit = lnx::max_transfer_bytes("/sys/block/" + disk);
    ASSERT_EQ(limit, std::stoull(kb) * 1024);
    EXPECT_EQ(lnx::dma_alignment_mask("/sys/block/" + disk), 511u);

    const auto read10 = [&](std::uint32_t bytes, std::vector<std::uint8_t> *buffer) {
        ScsiCdb cdb;
        cdb.bytes[0] = 10;
        cdb.bytes[1] = 0x28;
        const std::uint32_t blocks = bytes / 512;
        cdb.bytes[8] = static_cast<std::uint8_t>(blocks >> 8);
        cdb.bytes[9] = static_cast<std::uint8_t>(blocks);
        buffer->assign(bytes, 0xEE);
        return scsi_pass_through(*m_dev, cdb, buffer->data(), bytes, platform::kDataIn, 20, false, nullptr);
    };
    std::vector<std::uint8_t> buffer;
    ASSERT_EQ(read10(static_cast<std::uint32_t>(limit), &buffer), 0);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0xEE), 0) << "every byte came from the disk";
    EXPECT_EQ(read10(static_cast<std::uint32_t>(limit) + 512, &buffer),
              int(platform::kErrorInvalidParameter));
}

} // namespace
