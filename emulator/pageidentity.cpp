/*
 * Walks a page of id-tagged records and keeps the values of the few it needs. Ids it does not use
 * are still listed with their sizes, because the walk can reach the next record only by knowing
 * how long this one is. It stops at id 0, an unlisted id or a truncated record and returns what it
 * found up to there; fields without a record stay empty.
 */
#include "emulator/pageidentity.h"

#include <algorithm>

namespace emu
{

namespace
{

enum class Form { Phy, Bytes, UsbString, Text, Number };

// size is the value's length without the id byte; 0 marks the two forms whose length decode()
// works out from the data.
struct Key {
    std::uint8_t id;
    Form form;
    std::uint8_t size;
};

// The records the firmware can step over, with the size of their value.
constexpr Key kKeys[] = {
    {1, Form::Phy, 0},       {2, Form::Phy, 0},       {3, Form::Number, 2},    {4, Form::Number, 2},
    {5, Form::UsbString, 0}, {6, Form::UsbString, 0}, {7, Form::UsbString, 0}, {8, Form::Number, 1},
    {9, Form::Number, 1},    {10, Form::Number, 4},   {11, Form::Number, 4},   {12, Form::Text, 8},
    {13, Form::Text, 16},    {15, Form::Number, 1},   {18, Form::Number, 1},   {19, Form::Number, 1},
    {20, Form::Number, 1},   {21, Form::Number, 1},   {22, Form::Number, 1},   {23, Form::Number, 1},
    {24, Form::Number, 4},   {25, Form::Bytes, 15},   {26, Form::Number, 1},   {27, Form::Number, 1},
    {28, Form::Number, 1},   {29, Form::Number, 1},   {30, Form::Number, 4},   {31, Form::Number, 4},
    {32, Form::Number, 4},   {33, Form::Number, 1},   {34, Form::Number, 1},   {35, Form::Number, 1},
    {36, Form::Number, 1},   {37, Form::Number, 1},   {38, Form::Number, 1},   {39, Form::Number, 4},
    {40, Form::Number, 1},   {41, Form::Number, 4},   {42, Form::Bytes, 15},   {43, Form::Number, 4},
    {44, Form::Number, 1},   {45, Form::Number, 1},   {46, Form::Number, 1},   {47, Form::Number, 1},
    {48, Form::Number, 2},   {49, Form::Number, 1},   {50, Form::Number, 1},   {51, Form::Number, 8},
    {52, Form::Number, 1},
};

const Key *find_key(std::uint8_t id)
{
    for (const auto &k : kKeys)
        if (k.id == id)
            return &k;
    return nullptr;
}

std::uint64_t number(const std::uint8_t *p, std::size_t size)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < size; ++i)
        v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

} // namespace

PageIdentity PageIdentity::decode(const std::uint8_t *page, std::size_t length)
{
    PageIdentity out;
    std::size_t pos = 0;
    while (pos < length) {
        const std::uint8_t id = page[pos];
        const Key *key = id == 0 ? nullptr : find_key(id);
        // Ids 14, 16 and 17 are not in the table, so they end the walk just as 0 does.
        if (!key)
            break;
        const std::uint8_t *v = page + pos + 1;
        const std::size_t avail = length - pos - 1;
        std::size_t size = key->size;
        // With avail at 0 the size becomes 1, which fails the check below without reading v[0]
        // past the page. Otherwise v[0] counts entries: id 2 with 4 entries takes 1 + 4 * 3 = 13
        // bytes.
        if (key->form == Form::Phy)
            size = avail == 0 ? 1 : 1 + std::size_t(v[0]) * (id == 1 ? 2 : 3);
        else if (key->form == Form::UsbString)
            size = avail == 0 ? 1 : std::max<std::size_t>(v[0], 2);
        if (size > avail)
            break; // a record cut off by the end of the page is not used
        switch (key->form) {
        case Form::Number:
            if (id == 3)
                out.vendor_id = std::uint16_t(number(v, size));
            else if (id == 4)
                out.product_id = std::uint16_t(number(v, size));
            else if (id == 48)
                out.bcd_device = std::uint16_t(number(v, size));
            break;
        case Form::UsbString: {
            std::string text;
            // v[0] is the whole length including two leading bytes, hence the start at 2. Each
            // character takes two bytes and only the first is kept: a length of 8 gives the bytes
            // at 2, 4 and 6.
            for (std::size_t i = 2; i < size; i += 2)
                text.push_back(char(v[i]));
            if (id == 5)
                out.product = text;
            else if (id == 6)
                out.manufacturer = text;
            else
                out.serial = text;
            break;
        }
        case Form::Text:
            (id == 12 ? out.scsi_vendor : out.scsi_product) = std::string(v, v + size);
            break;
        case Form::Bytes:
            if (id == 42) {
                std::array<std::uint8_t, 15> cfg{};
                for (std::size_t i = 0; i < 15; ++i)
                    cfg[i] = v[i];
                out.cdrom = cfg;
            }
            break;
        case Form::Phy:
            break;
        }
        pos += 1 + size;
    }
    return out;
}

// Bytes 0, 0, 0x10, 0 at 1..4 give 0x100000. A missing record also returns 0, so test cdrom to
// tell it from a stored offset of 0.
std::uint32_t PageIdentity::cdrom_offset() const
{
    if (!cdrom)
        return 0;
    const auto &c = *cdrom;
    return std::uint32_t(c[1]) | std::uint32_t(c[2]) << 8 | std::uint32_t(c[3]) << 16 |
           std::uint32_t(c[4]) << 24;
}

} // namespace emu
