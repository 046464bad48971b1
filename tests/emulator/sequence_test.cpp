// The command pattern of a whole firmware update, as the host tool lays it
// out: pieces cut by the page rule, segments written last piece first, each
// piece read back, boot changes through the signature sector, a restart.
#include "testhost.h"

#include <gtest/gtest.h>

using emu::BootMode;
using emutest::get32;
using emutest::Host;

namespace
{

// Writes `data` at a device address the way the host cuts it: whole pages up
// to the window, a read-modify-write of one page for a partial one.
bool write_mem(Host &host, std::uint32_t address, const std::uint8_t *data, std::uint32_t length,
               std::uint32_t window)
{
    while (length > 0) {
        const std::uint32_t offset = address % 4096;
        std::uint32_t piece, piece_window;
        if (offset == 0 && length >= 4096) {
            piece = std::min(window, length) / 4096 * 4096;
            piece_window = piece;
        } else {
            piece = std::min(length, 4096 - offset);
            piece_window = 4096;
        }
        const std::uint32_t page = address - offset;
        std::vector<std::uint8_t> image(data, data + piece);
        if (piece < piece_window) {
            auto old = host.read(0x92, page, piece_window);
            if (!old.good())
                return false;
            std::copy(data, data + piece, old.data.begin() + offset);
            image = old.data;
        }
        if (!host.write_piece(page, image).good())
            return false;
        address += piece;
        data += piece;
        length -= piece;
    }
    return true;
}

// Both segments of an image, each written backward in pieces of `piece`, each
// piece read back and compared.
bool write_fw(Host &host, const std::vector<std::uint8_t> &img, std::uint32_t piece)
{
    for (int s = 0; s < 2; ++s) {
        const std::uint32_t file = get32(img.data() + 28 + 12 * s);
        const std::uint32_t flash = get32(img.data() + 32 + 12 * s);
        std::uint32_t remaining = get32(img.data() + 36 + 12 * s);
        while (remaining > 0) {
            const std::uint32_t n = std::min(remaining, piece);
            remaining -= n;
            const std::uint32_t at = (flash + remaining) | 0x20000000;
            if (!write_mem(host, at, img.data() + file + remaining, n, piece))
                return false;
            const auto back = host.read(0x92, at, n);
            if (!back.good() ||
                !std::equal(back.data.begin(), back.data.end(), img.begin() + file + remaining))
                return false;
        }
    }
    return true;
}

std::uint32_t max_piece(Host &host)
{
    const auto r = host.read(0xCA, 2, 4);
    const std::uint32_t v = r.good() ? get32(r.data.data()) : 0;
    return std::clamp<std::uint32_t>(v, 4096, 65536);
}

TEST(Sequence, BlankBridgeToNormalFirmwareWithItsParameterPage)
{
    emu::EnclosureConfig c = emutest::base_config();
    c.max_transfer = 1 << 20; // the host clamps this to 64 KiB
    emu::Enclosure e(c);
    Host host(e);
    ASSERT_EQ(e.mode(), BootMode::Rom);

    // Golden image from the boot ROM, 4 KiB pieces.
    ASSERT_TRUE(host.unlock());
    EXPECT_EQ(max_piece(host), 4096u);
    const auto golden = emutest::golden_image();
    ASSERT_TRUE(write_fw(host, golden, max_piece(host)));
    ASSERT_TRUE(host.set_reg(0xB3500000 + 248, 0x40));
    ASSERT_TRUE(write_mem(host, 0xAC004000, golden.data(), 2048, 4096));
    ASSERT_TRUE(host.restart());
    ASSERT_EQ(host.boot_state(), 2);

    // Normal image from the golden firmware, 64 KiB pieces.
    ASSERT_TRUE(host.unlock());
    EXPECT_EQ(max_piece(host), 65536u);
    // Segment 0 of two whole 64 KiB pieces, segment 1 an odd size below it.
    emutest::ImageLayout layout;
    layout.flash_address = 0x80000;
    layout.payload = 131072;
    layout.segment1_address = 0x60000;
    layout.segment1_length = 5000;
    const auto normal = emutest::make_image(layout);
    e.clear_history();
    ASSERT_TRUE(write_fw(host, normal, max_piece(host)));
    bool saw_64k = false;
    for (const auto &r : e.history())
        saw_64k |= r.cdb[0] == 0xE3 && r.cdb[4] == 0x11 && r.length == 65536;
    EXPECT_TRUE(saw_64k);
    ASSERT_TRUE(write_mem(host, 0xAC004000, normal.data(), 2048, 4096));

    // The parameter page into the upper half of the sector.
    std::vector<std::uint8_t> page(2048, 0);
    page[0] = 3;
    page[1] = 0x34;
    page[2] = 0x12;
    auto sector = host.read(0x92, 0xAC004000, 4096).data;
    std::copy(page.begin(), page.end(), sector.begin() + 2048);
    ASSERT_TRUE(write_mem(host, 0xAC004000, sector.data(), 4096, 4096));

    ASSERT_TRUE(host.restart());
    EXPECT_EQ(host.boot_state(), 1);
    EXPECT_EQ(e.usb_identity().vendor_id, 0x1234);
    EXPECT_EQ(get32(host.read(0xA5, 0, 20).data.data() + 4), 28u);
    // The golden image is still in flash below.
    EXPECT_EQ(e.flash(0x10000, 12000), std::vector<std::uint8_t>(golden.begin() + 2048, golden.end()));
}

} // namespace
