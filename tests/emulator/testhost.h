// Test-side helpers: a minimal host that sends the bridge's commands, and a
// firmware image built byte by byte from the image format.
#pragma once

#include "emulator/enclosure.h"

#include <algorithm>
#include <optional>
#include <cstdint>
#include <string>
#include <vector>

namespace emutest
{

inline void put32(std::vector<std::uint8_t> &b, std::size_t at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + std::size_t(i)] = std::uint8_t(v >> (8 * i));
}

inline std::uint32_t get32(const std::uint8_t *p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// Plain bitwise CRC-32 (reflected, polynomial 0xEDB88320), written apart from
// the emulator's table-driven one.
inline std::uint32_t crc32(const std::uint8_t *p, std::size_t n)
{
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

struct ImageLayout {
    std::uint32_t magic = 0x97463136;
    std::uint32_t kind = 1; // 0 or 1 normal, above 1 golden
    std::uint8_t chip_id = 3;
    std::uint32_t flash_address = 0x10000;
    std::uint32_t payload = 12000; // bytes of segment 0
    std::uint32_t segment1_address = 0;
    std::uint32_t segment1_length = 0;
    std::uint32_t version[5] = {1, 28, 11, 0, 20260102};
    std::uint8_t seed = 1;
};

// Signature block, then segment 0's payload, then segment 1's. The CRC covers
// both payloads.
inline std::vector<std::uint8_t> make_image(const ImageLayout &s)
{
    const std::uint32_t total = 2048 + s.payload + s.segment1_length;
    std::vector<std::uint8_t> img(total, 0);
    put32(img, 0, s.magic);
    put32(img, 4, s.kind);
    img[8] = s.chip_id;
    put32(img, 20, 2048);
    put32(img, 24, s.payload + s.segment1_length);
    put32(img, 28, 2048);
    put32(img, 32, s.flash_address);
    put32(img, 36, s.payload);
    put32(img, 40, 2048 + s.payload);
    put32(img, 44, s.segment1_address);
    put32(img, 48, s.segment1_length);
    for (int i = 0; i < 5; ++i)
        put32(img, 76 + 4 * std::size_t(i), s.version[i]);
    for (std::size_t i = 96; i < 2048; ++i)
        img[i] = std::uint8_t(i * 7);
    for (std::size_t i = 2048; i < total; ++i)
        img[i] = std::uint8_t((i * 31 + s.seed * 17) ^ (i >> 8));
    put32(img, 16, crc32(img.data() + 2048, total - 2048));
    return img;
}

inline std::vector<std::uint8_t> golden_image()
{
    ImageLayout s;
    s.kind = 2;
    s.flash_address = 0x10000;
    s.version[1] = 5;
    return make_image(s);
}

// Two segments, the second one placed below the first.
inline std::vector<std::uint8_t> normal_image(std::uint8_t chip_id = 3)
{
    ImageLayout s;
    s.chip_id = chip_id;
    s.flash_address = 0x80000;
    s.payload = 70000;
    s.segment1_address = 0x60000;
    s.segment1_length = 5000;
    s.seed = 9;
    return make_image(s);
}

// A series-3 controller (chip id 3) with the fast timing profile.
inline emu::EnclosureConfig base_config()
{
    emu::EnclosureConfig c;
    c.model = *emu::model_identity(7);
    c.timing = emu::TimingProfile::fast();
    return c;
}

// Golden and normal images in flash, booting the normal one.
inline emu::EnclosureConfig flashed_config()
{
    emu::EnclosureConfig c = base_config();
    c.golden_image = golden_image();
    c.normal_image = normal_image();
    c.boot_from = emu::BootMode::Normal;
    return c;
}

struct Reply {
    emu::CommandOutcome outcome;
    std::vector<std::uint8_t> data;
    bool good() const { return outcome.good(); }
};

// Sends commands the way the host tool lays them out.
class Host
{
public:
    explicit Host(emu::Enclosure &e) : e_(e) {}

    static std::vector<std::uint8_t> vendor_cdb(std::uint8_t op, std::uint8_t code, std::uint8_t sub,
                                                std::uint32_t address, std::uint32_t length)
    {
        std::vector<std::uint8_t> cdb(16, 0);
        cdb[0] = op;
        cdb[4] = code;
        cdb[5] = sub;
        for (int i = 0; i < 4; ++i) {
            cdb[8 + std::size_t(i)] = std::uint8_t(address >> (8 * i));
            cdb[12 + std::size_t(i)] = std::uint8_t(length >> (8 * i));
        }
        return cdb;
    }

    Reply read(std::uint8_t code, std::uint32_t address, std::uint32_t length, std::uint8_t sub = 0)
    {
        Reply r;
        r.data.assign(length, 0);
        const auto cdb = vendor_cdb(0xE2, code, sub, address, length);
        r.outcome = e_.execute(cdb.data(), cdb.size(), r.data.data(), length, emu::DataDirection::In);
        return r;
    }

    Reply write(std::uint8_t code, std::uint32_t address, std::vector<std::uint8_t> data,
                std::uint8_t sub = 0)
    {
        Reply r;
        r.data = std::move(data);
        const auto cdb = vendor_cdb(0xE3, code, sub, address, std::uint32_t(r.data.size()));
        r.outcome = e_.execute(cdb.data(), cdb.size(), r.data.data(), std::uint32_t(r.data.size()),
                               emu::DataDirection::Out);
        return r;
    }

    Reply inquiry()
    {
        Reply r;
        r.data.assign(36, 0);
        const std::uint8_t cdb[12] = {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0};
        r.outcome = e_.execute(cdb, sizeof cdb, r.data.data(), 36, emu::DataDirection::In);
        return r;
    }

    std::uint32_t reg(std::uint32_t address) { return get32(read(0xA2, address, 4).data.data()); }
    bool set_reg(std::uint32_t address, std::uint32_t v)
    {
        std::vector<std::uint8_t> b(4);
        put32(b, 0, v);
        return write(0x23, address, b).good();
    }

    // The unlock read for the running code.
    bool unlock()
    {
        std::uint8_t state = 0;
        const auto boot = read(0xA6, 0, 1);
        if (boot.good())
            state = boot.data[0];
        return state == 1 ? read(0x92, 0xAC004000, 96).good() : read(0x92, 0x8C013000, 24).good();
    }

    // Set address, then the data, one page-aligned piece.
    emu::CommandOutcome write_piece(std::uint32_t address, const std::vector<std::uint8_t> &data)
    {
        std::vector<std::uint8_t> a(4);
        put32(a, 0, address);
        const auto set = write(0x10, address, a);
        if (!set.good())
            return set.outcome;
        return write(0x11, 0, data).outcome;
    }

    // Writes a whole image file into flash as its segments say, in 4 KiB pieces
    // (the last piece of a segment read-modify-written), then its signature block.
    bool program_image(const std::vector<std::uint8_t> &img, bool select)
    {
        for (int s = 0; s < 2; ++s) {
            const std::uint32_t off = get32(img.data() + 28 + 12 * s);
            const std::uint32_t at = get32(img.data() + 32 + 12 * s) & 0xFFFFFF;
            const std::uint32_t len = get32(img.data() + 36 + 12 * s);
            for (std::uint32_t done = 0; done < len; done += 4096) {
                const std::uint32_t n = std::min<std::uint32_t>(4096, len - done);
                auto page = read(0x92, 0x20000000 | (at + done), 4096).data;
                std::copy_n(img.begin() + off + done, n, page.begin());
                if (!write_piece(0x20000000 | (at + done), page).good())
                    return false;
            }
        }
        return !select || select_block(img);
    }

    bool select_block(const std::vector<std::uint8_t> &img)
    {
        auto sector = read(0x92, 0xAC004000, 4096).data;
        std::copy_n(img.begin(), 2048, sector.begin());
        return write_piece(0xAC004000, sector).good();
    }

    bool restart()
    {
        if (!write(0x30, 0, {0}).good())
            return false;
        return e_.reattach();
    }

    std::uint8_t boot_state()
    {
        const auto r = read(0xA6, 0, 1);
        return r.good() ? r.data[0] : 0;
    }

private:
    emu::Enclosure &e_;
};

} // namespace emutest

namespace emutest
{
// Test names of parameterised cases that carry a `name` member.
struct CaseName {
    template <typename Info> std::string operator()(const Info &i) const { return i.param.name; }
};
} // namespace emutest
