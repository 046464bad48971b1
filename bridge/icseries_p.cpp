/*
 * Gives a series code its property map and its class. The constructor copies keys 0 to 2 from a
 * table shared by all instances, then adds the memory areas from one of two columns. A code
 * outside 1 to 8 ends up with an empty map, so every lookup on it throws.
 */
#include "bridge/icseries_p.h"

#include <stdexcept>

namespace
{

// The array type admits exactly four characters and the NUL. Going through unsigned char prevents
// sign extension from spilling into the higher bytes. "1.00" becomes 0x30302E31.
std::uint32_t pack_revision(const char (&rev)[5])
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(rev[0])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(rev[1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(rev[2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(rev[3])) << 24;
}

// Keys 0 to 2 of each series code, built once.
const std::map<std::uint8_t, std::map<int, std::uint32_t>> &series_properties()
{
    // The lambda runs once, on the first call; the language makes that initialisation safe between
    // threads.
    static const std::map<std::uint8_t, std::map<int, std::uint32_t>> table = [] {
        struct Row {
            std::uint8_t code;
            std::uint32_t chip_id;
            const char rev[5];
            std::uint32_t misc_base;
        };
        const Row rows[] = {
            {1, 2, "1.00", 0xB3500000},  {2, 2, "1.00", 0xB3500000},  {3, 3, "1.00", 0xB3500000},
            {4, 3, "1.00", 0xB3500000},  {5, 11, "1.01", 0xB3700000}, {6, 12, "1.01", 0xB3700000},
            {7, 21, "1.02", 0xB3700000}, {8, 22, "1.02", 0xB3700000},
        };
        std::map<std::uint8_t, std::map<int, std::uint32_t>> t;
        for (const Row &r : rows)
            t[r.code] = {{ICSeries::kChipId, r.chip_id},
                         {ICSeries::kProductRev, pack_revision(r.rev)},
                         {ICSeries::kMiscRegBase, r.misc_base}};
        return t;
    }();
    return table;
}

// Memory areas, keys 10 to 19: one column for codes 1 to 4, one for 5 to 8.
constexpr std::uint32_t kAreasEarly[10] = {0x8C004000, 0x2C00,     0x8C020000, 0x60000,    0x8C013000,
                                           2048,       0x8C013800, 51200,      0x8C003000, 4096};
// Addresses stand at even positions and their sizes behind them. Key 14 is element 4, here
// 0x8C002800, and key 15 holds its size, 2048.
constexpr std::uint32_t kAreasLate[10] = {0x8C004000, 8192,       0x8C006000, 0x60000,    0x8C002800,
                                          2048,       0x8C000000, 10240,      0x8C003000, 4096};

} // namespace

ICSeriesCode::ICSeriesCode(std::uint8_t code) : series_code(code)
{
    // Every property is in place before the value is shared: lookups only
    // read, so records that hold a series may be read by several threads.
    const auto &table = series_properties();
    auto it = table.find(code);
    if (it != table.end())
        props = it->second;
    const std::uint32_t *column = nullptr;
    if (series_code >= 1 && series_code <= 4)
        column = kAreasEarly;
    else if (series_code >= 5 && series_code <= 8)
        column = kAreasLate;
    // The column stays null for codes outside 1 to 8. Both arrays need one element for each key
    // from kAddrFirst to kAddrLast.
    if (column != nullptr)
        for (int k = ICSeries::kAddrFirst; k <= ICSeries::kAddrLast; ++k)
            props[k] = column[k - ICSeries::kAddrFirst];
}

int ICSeriesCode::series_class() const
{
    if (series_code >= 1 && series_code <= 4)
        return 1;
    // Classes divide more finely than the memory areas: codes 5 to 8 share one column but form two
    // classes.
    if (series_code == 5 || series_code == 6)
        return 2;
    if (series_code == 7 || series_code == 8)
        return 3;
    return 0;
}

std::uint32_t ICSeriesCode::property(int key) const
{
    // Uses find() because operator[] would insert a zero for an unknown key and cannot be called
    // on a const map.
    auto it = props.find(key);
    if (it == props.end())
        throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}
