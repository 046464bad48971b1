// Vendor commands through the guest's sg driver and usb-storage: INQUIRY,
// the boot state, the firmware version, the eFuse, and device memory written
// and read back through the flash window in more than one transfer.
#include "bridge/bridgetypes.h"
#include "bridge/spti.h"
#include "bridge/sptiperiph.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiupdate_p.h"
#include "tests/vmrig/guestsupport.h"

#include <gtest/gtest.h>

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

} // namespace
