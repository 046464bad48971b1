// What running firmware presents from its parameter page, the CD-ROM area and
// the disk behind the bridge.
#include "testhost.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

using emu::BootMode;
using emu::Presentation;
using emutest::Host;

namespace
{

// The bytes the file system holds for a file (less than its size when sparse).
std::uint64_t allocated_bytes(const std::string &utf8)
{
#ifdef _WIN32
    // The path is converted from UTF-8 to the wide form, and attribute access is enough for the
    // size query. Sharing everything lets the call work beside other open handles that allow it.
    const HANDLE h = ::CreateFileW(std::filesystem::u8path(utf8).c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    // Failure gives the largest possible value, so the caller's "less than 1 MiB" check fails
    // instead of passing on a file that could not be examined.
    if (h == INVALID_HANDLE_VALUE)
        return ~0ull;
    FILE_STANDARD_INFO info{};
    const BOOL ok = ::GetFileInformationByHandleEx(h, FileStandardInfo, &info, sizeof info);
    ::CloseHandle(h);
    return ok ? std::uint64_t(info.AllocationSize.QuadPart) : ~0ull;
#else
    struct stat st {
    };
    // st_blocks counts units of 512 bytes, whatever block size the file system uses.
    return ::stat(utf8.c_str(), &st) == 0 ? std::uint64_t(st.st_blocks) * 512 : ~0ull;
#endif
}

// Parameter page records, built from the page format.
struct Page {
    // Each method appends one record and returns the page, so calls can be chained. The order of
    // the calls is the order of the records, which matters because decoding runs from the front.
    std::vector<std::uint8_t> bytes;
    // Appends the id and then the value, lowest byte first: number(3, 0x1234, 2) gives 03 34 12.
    // size must not exceed 8, the width of the value.
    Page &number(std::uint8_t id, std::uint64_t v, int size)
    {
        bytes.push_back(id);
        for (int i = 0; i < size; ++i)
            bytes.push_back(std::uint8_t(v >> (8 * i)));
        return *this;
    }
    // Appends the id and a USB string descriptor. The length byte counts itself, the type byte
    // 0x03 and two bytes per character, so "Maker" gives 2 + 10 = 12. Each character becomes one
    // UTF-16 unit with a zero high byte, which is right for ASCII text. More than 126 characters
    // would overflow the length byte.
    Page &usb_string(std::uint8_t id, const std::string &s)
    {
        bytes.push_back(id);
        bytes.push_back(std::uint8_t(2 + 2 * s.size()));
        bytes.push_back(0x03);
        for (char ch : s) {
            bytes.push_back(std::uint8_t(ch));
            bytes.push_back(0);
        }
        return *this;
    }
    // The field has a fixed size and carries no length: shorter text is padded with spaces and
    // longer text is cut. "BOXV" with size 8 gets four spaces.
    Page &text(std::uint8_t id, std::string s, std::size_t size)
    {
        s.resize(size, ' ');
        bytes.push_back(id);
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    // The second byte counts entries, not bytes. Entries take 2 bytes under id 1 and 3 bytes
    // otherwise, so phy(1, 3) and phy(2, 2) both carry 6 bytes after the count.
    Page &phy(std::uint8_t id, std::uint8_t entries)
    {
        bytes.push_back(id);
        bytes.push_back(entries);
        for (int i = 0; i < entries * (id == 1 ? 2 : 3); ++i)
            bytes.push_back(std::uint8_t(0xA0 + i));
        return *this;
    }
    // Appends 16 bytes in all: the id 42, the enable byte, the flash offset with its lowest byte
    // first, and 10 zero bytes.
    Page &cdrom(std::uint8_t enable, std::uint32_t offset)
    {
        bytes.push_back(42);
        bytes.push_back(enable);
        for (int i = 0; i < 4; ++i)
            bytes.push_back(std::uint8_t(offset >> (8 * i)));
        bytes.resize(bytes.size() + 10, 0);
        return *this;
    }
};

// The phy records come first, so a decoder that got their length wrong would misread everything
// behind them. String 6 stands before 5 to show that records need not be in order of id.
Page identity_page()
{
    Page p;
    p.phy(1, 3).phy(2, 2).number(3, 0x1234, 2).number(4, 0xABCD, 2);
    p.usb_string(6, "Maker").usb_string(5, "Fast Box").usb_string(7, "SN0042");
    p.text(13, "Box Product", 16).text(12, "BOXV", 8).number(8, 1, 1).number(51, 0x0102030405060708ull, 8);
    return p;
}

TEST(Page, RunningFirmwarePresentsThePageIdentityAndTheBootRomItsOwn)
{
    emu::EnclosureConfig c = emutest::flashed_config();
    c.parameter_page = identity_page().bytes;
    emu::Enclosure e(c);
    Host host(e);
    const auto usb = e.usb_identity();
    EXPECT_EQ(usb.vendor_id, 0x1234);
    EXPECT_EQ(usb.product_id, 0xABCD);
    EXPECT_EQ(usb.manufacturer, "Maker");
    EXPECT_EQ(usb.product, "Fast Box");
    EXPECT_EQ(usb.serial, "SN0042");
    const auto inq = host.inquiry();
    // In INQUIRY data the vendor fills bytes 8 to 15 and the product bytes 16 to 31, both padded
    // with spaces.
    EXPECT_EQ(std::string(inq.data.begin() + 8, inq.data.begin() + 16), "BOXV    ");
    EXPECT_EQ(std::string(inq.data.begin() + 16, inq.data.begin() + 32), "Box Product     ");
    EXPECT_EQ(inq.data[0], 0x00);

    // After this write the restart ends in the boot ROM. It must then show the identity from the
    // configuration, although the parameter page is still in place.
    ASSERT_TRUE(host.write(0x01, 0x2379, {0}).good());
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.usb_identity().vendor_id, c.rom_usb.vendor_id);
    EXPECT_EQ(e.inquiry_vendor(), c.inquiry_vendor);
}

TEST(Page, AnUnknownRecordEndsTheDecodeAndAMissingKeyKeepsTheDefault)
{
    Page p;
    // Record 16 is the unknown one. Records share no common length field, so the decoder cannot
    // step over it: vendor id 3 before it counts, product id 4 behind it does not.
    p.number(3, 0x1111, 2).number(16, 7, 1).number(4, 0x2222, 2);
    emu::EnclosureConfig c = emutest::flashed_config();
    c.parameter_page = p.bytes;
    emu::Enclosure e(c);
    EXPECT_EQ(e.usb_identity().vendor_id, 0x1111);
    EXPECT_EQ(e.usb_identity().product_id, c.firmware_usb.product_id);
}

TEST(Page, ChangedPageTakesEffectAtTheNextRestart)
{
    emu::Enclosure e(emutest::flashed_config());
    Host host(e);
    ASSERT_TRUE(host.unlock());
    // The whole sector is read first and written back, so that replacing the page in its second
    // half keeps the first half, which the normal boot below still needs.
    auto sector = host.read(0x92, 0xAC004000, 4096).data;
    const auto page = identity_page().bytes;
    std::copy(page.begin(), page.end(), sector.begin() + 2048);
    ASSERT_TRUE(host.write_piece(0xAC004000, sector).good());
    // The new page is already in flash, but the running firmware keeps the identity it started
    // with.
    EXPECT_NE(e.usb_identity().vendor_id, 0x1234);
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.mode(), BootMode::Normal);
    EXPECT_EQ(e.usb_identity().vendor_id, 0x1234);
}

// A small ISO 9660 image: a primary volume descriptor at block 16 that gives
// its size in 2048-byte blocks, and recognisable contents.
std::vector<std::uint8_t> make_iso(std::uint32_t blocks)
{
    std::vector<std::uint8_t> iso(std::size_t(blocks) * 2048, 0);
    // Adding the block number shifts the pattern from block to block: block 16 would start with
    // 0x10 and block 17 with 0x11. A read from the wrong block therefore shows up.
    for (std::size_t i = 0; i < iso.size(); ++i)
        iso[i] = std::uint8_t(i / 2048 + i);
    // The descriptor sits in block 16, so blocks must be at least 17, or these writes would land
    // outside the vector.
    std::uint8_t *pvd = iso.data() + 16 * 2048;
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    // Offset 80 holds the volume size with its lowest byte first. The big-endian copy that ISO
    // 9660 places behind it is left as pattern bytes.
    for (int i = 0; i < 4; ++i)
        pvd[80 + i] = std::uint8_t(blocks >> (8 * i));
    return iso;
}

// READ(10) with a big-endian block number and count. The result always has blocks * bs bytes, even
// when the command fails, so callers must look at *out, which must not be null.
std::vector<std::uint8_t> read10(emu::Enclosure &e, std::uint32_t lba, std::uint16_t blocks, std::uint32_t bs,
                                 emu::CommandOutcome *out)
{
    std::vector<std::uint8_t> data(std::size_t(blocks) * bs);
    const std::uint8_t cdb[10] = {0x28,
                                  0,
                                  std::uint8_t(lba >> 24),
                                  std::uint8_t(lba >> 16),
                                  std::uint8_t(lba >> 8),
                                  std::uint8_t(lba),
                                  0,
                                  std::uint8_t(blocks >> 8),
                                  std::uint8_t(blocks),
                                  0};
    *out = e.execute(cdb, 10, data.data(), std::uint32_t(data.size()), emu::DataDirection::In);
    return data;
}

TEST(CdRom, IsoWrittenAtTheConfiguredAddressIsPresentedAfterRestart)
{
    const std::uint32_t iso_at = 0x300000;
    emu::EnclosureConfig c = emutest::flashed_config();
    Page p;
    p.number(3, 0x1234, 2).cdrom(1, iso_at);
    c.parameter_page = p.bytes;
    emu::Enclosure e(c);
    Host host(e);
    // Configured, but the ISO area is still blank flash: it is presented all the same.
    EXPECT_EQ(e.presentation(), Presentation::CdRom);
    // The low five bits are the SCSI device type, and 5 means CD-ROM.
    EXPECT_EQ(host.inquiry().data[0] & 0x1F, 5);

    const auto iso = make_iso(40);
    ASSERT_TRUE(host.unlock());
    // The image has 40 * 2048 = 81920 bytes, so it goes out as one piece of 65536 and one of
    // 16384.
    for (std::size_t at = 0; at < iso.size(); at += 65536) {
        const std::size_t n = std::min<std::size_t>(65536, iso.size() - at);
        std::vector<std::uint8_t> piece(iso.begin() + std::ptrdiff_t(at),
                                        iso.begin() + std::ptrdiff_t(at + n));
        // Pieces are rounded up to whole 4096-byte sectors and padded with 0xFF, the value of
        // erased flash. Here 16384 is already a multiple; the padding matters for other image
        // sizes.
        piece.resize((n + 4095) / 4096 * 4096, 0xFF);
        ASSERT_TRUE(host.write_piece(0x20000000 | std::uint32_t(iso_at + at), piece).good());
    }
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.presentation(), Presentation::CdRom);
    EXPECT_EQ(e.block_size(), 2048u);
    EXPECT_EQ(e.block_count(), 40u);

    std::uint8_t cap[8] = {};
    const std::uint8_t rc10[10] = {0x25};
    ASSERT_TRUE(e.execute(rc10, 10, cap, 8, emu::DataDirection::In).good());
    // READ CAPACITY returns the last block number, not the count, so 40 blocks give 39.
    EXPECT_EQ(emutest::get32(cap), 39u << 24); // big-endian 39
    emu::CommandOutcome out;
    const auto blocks = read10(e, 16, 2, 2048, &out);
    ASSERT_TRUE(out.good());
    EXPECT_TRUE(std::equal(blocks.begin(), blocks.end(), iso.begin() + 16 * 2048));
    // Block 39 exists and block 40 does not. A request that runs past the end is refused with ASC
    // 0x21, address out of range.
    read10(e, 39, 2, 2048, &out);
    EXPECT_EQ(out.asc(), 0x21);
    // Writes to the CD-ROM are refused.
    std::vector<std::uint8_t> w(2048, 0);
    const std::uint8_t wr[10] = {0x2A, 0, 0, 0, 0, 0, 0, 0, 1, 0};
    // Sense key 7 is data protect.
    EXPECT_EQ(e.execute(wr, 10, w.data(), 2048, emu::DataDirection::Out).sense_key(), 0x07);
}

TEST(CdRom, ForceDiskBitAndDisabledConfigurationPresentTheDisk)
{
    emu::EnclosureConfig c = emutest::flashed_config();
    Page p;
    p.cdrom(1, 0x300000);
    c.parameter_page = p.bytes;
    emu::Enclosure e(c);
    Host host(e);
    ASSERT_EQ(e.presentation(), Presentation::CdRom);
    // Setting the bit changes nothing until the restart, and the register has to keep its value
    // through that restart to take effect.
    ASSERT_TRUE(host.set_reg(0xB3500000 + 248, 0x40));
    ASSERT_TRUE(host.restart());
    EXPECT_EQ(e.presentation(), Presentation::Disk);
    EXPECT_EQ(host.inquiry().data[0] & 0x1F, 0);

    emu::EnclosureConfig off = emutest::flashed_config();
    Page q;
    // The record is present and has an offset, but its enable byte is 0, which is enough to
    // present the disk.
    q.cdrom(0, 0x300000);
    off.parameter_page = q.bytes;
    emu::Enclosure e2(off);
    EXPECT_EQ(e2.presentation(), Presentation::Disk);
}

TEST(Disk, SparseImageServesCapacityReadsAndWrites)
{
    // In a folder whose name is beyond ASCII: paths are UTF-8 text.
    const auto dir = std::filesystem::temp_directory_path() /
                     std::filesystem::u8path("emu_disk_Z\xc3\xbcrich_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // u8string() returns a std::string up to C++17. From C++20 on it returns another type and this
    // line would not compile.
    const std::string path = (dir / "disk.img").u8string();
    {
        // The enclosure lives in this inner block so that it is destroyed, and its image file
        // closed, before the file is measured and its folder removed.
        emu::EnclosureConfig c = emutest::flashed_config();
        c.disk_image_path = path;
        c.disk_size = 3ull << 30; // 3 GiB, sparse
        emu::Enclosure e(c);
        std::uint8_t cap[32] = {};
        // READ CAPACITY(16): operation code 0x9E with service action 0x10, and the allocation
        // length of 32 in byte 13.
        const std::uint8_t rc16[16] = {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0};
        ASSERT_TRUE(e.execute(rc16, 16, cap, 32, emu::DataDirection::In).good());
        std::uint64_t last = 0;
        for (int i = 0; i < 8; ++i)
            last = last << 8 | cap[i];
        // 3 GiB in blocks of 512 bytes is 6291456 blocks, so the last one is 6291455.
        EXPECT_EQ(last, (3ull << 30) / 512 - 1);

        std::vector<std::uint8_t> w(1024);
        for (std::size_t i = 0; i < w.size(); ++i)
            w[i] = std::uint8_t(i * 3);
        const std::uint64_t lba = (3ull << 30) / 512 - 2; // the last two blocks, through WRITE(16)
        std::uint8_t wr16[16] = {0x8A};
        for (int i = 0; i < 8; ++i)
            wr16[2 + i] = std::uint8_t(lba >> (56 - 8 * i));
        wr16[13] = 2;
        ASSERT_TRUE(e.execute(wr16, 16, w.data(), 1024, emu::DataDirection::Out).good());
        std::uint8_t rd16[16] = {0x88};
        // Bytes 2 to 13 hold both the block number and the block count, so the read covers exactly
        // what was written.
        std::copy(wr16 + 2, wr16 + 14, rd16 + 2);
        std::vector<std::uint8_t> r(1024);
        ASSERT_TRUE(e.execute(rd16, 16, r.data(), 1024, emu::DataDirection::In).good());
        EXPECT_EQ(r, w);
        // One block past the end, and a buffer that does not match the block count.
        wr16[13] = 3;
        // 1536 bytes match three blocks, so the size is right and the range check alone must
        // refuse the write.
        std::vector<std::uint8_t> w3(1536);
        EXPECT_EQ(e.execute(wr16, 16, w3.data(), 1536, emu::DataDirection::Out).asc(), 0x21);
        // rd16 still asks for two blocks, 1024 bytes. Offering 1000 is refused with ASC 0x24,
        // invalid field in the CDB.
        EXPECT_EQ(e.execute(rd16, 16, r.data(), 1000, emu::DataDirection::In).asc(), 0x24);
    }
    EXPECT_EQ(std::filesystem::file_size(std::filesystem::u8path(path)), 3ull << 30);
    EXPECT_LT(allocated_bytes(path), 1ull << 20); // sparse: only what was written
    std::filesystem::remove_all(dir);
}

TEST(Disk, BootRomHasNoMedium)
{
    emu::Enclosure e(emutest::base_config());
    const std::uint8_t tur[6] = {0x00};
    const auto r = e.execute(tur, 6, nullptr, 0, emu::DataDirection::None);
    // Key 2 with ASC 0x3A means not ready, medium not present. The read below must be refused with
    // the same key.
    EXPECT_EQ(r.sense_key(), 0x02);
    EXPECT_EQ(r.asc(), 0x3A);
    emu::CommandOutcome out;
    read10(e, 0, 1, 512, &out);
    EXPECT_EQ(out.sense_key(), 0x02);
}

// A guest may send a command that asks for data with no data phase at all:
// it ends well and moves nothing.
TEST(Disk, DataInCommandsWithoutADataPhaseMoveNothing)
{
    emu::Enclosure e(emutest::flashed_config());
    // Short rows are filled up with zeros. Each row asks for a non-zero length, so a transfer of 0
    // comes from the missing data phase and not from the request.
    const std::uint8_t cdbs[][16] = {
        {0x12, 0, 0, 0, 36},                               // INQUIRY
        {0x03, 0, 0, 0, 18},                               // REQUEST SENSE
        {0x1A, 0, 0x3F, 0, 4},                             // MODE SENSE(6)
        {0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32}, // READ CAPACITY(16)
    };
    for (const auto &cdb : cdbs) {
        // 0x9E takes a 16-byte CDB, the other three take 6 bytes.
        const auto r = e.execute(cdb, cdb[0] == 0x9E ? 16 : 6, nullptr, 0, emu::DataDirection::None);
        EXPECT_TRUE(r.good()) << int(cdb[0]);
        EXPECT_EQ(r.transferred, 0u) << int(cdb[0]);
    }
}

} // namespace
