// Flash part identification: JEDEC identification bytes to a capacity.
//
// The bridge returns 4 identification bytes: byte 0 the capacity code, byte 1
// the memory type, byte 2 the JEDEC manufacturer code (byte 3 unused). The
// lookup key is "%04x" of (byte 1 << 8 | byte 0); each table entry pairs one
// manufacturer with patterns that must match the whole key, case-insensitively.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Flash
{

class FLASH_PRODUCT_TABLE
{
public:
    struct Entry {
        std::uint8_t maker;
        std::vector<std::string> patterns;
        int size_kB;
    };

    // Builds and compiles the table.
    FLASH_PRODUCT_TABLE();
    ~FLASH_PRODUCT_TABLE();
    FLASH_PRODUCT_TABLE(const FLASH_PRODUCT_TABLE &) = delete;
    FLASH_PRODUCT_TABLE &operator=(const FLASH_PRODUCT_TABLE &) = delete;

    // The capacity in kB of the part, 0 when the part is unknown or fewer than
    // 4 identification bytes are given.
    int get_flash_size_kB(const char *id, unsigned length) const;

    // The entries in table order, with their pattern texts.
    const std::vector<Entry> &entries() const { return table; }

private:
    struct Compiled;
    std::vector<Entry> table;
    std::unique_ptr<Compiled> compiled; // the patterns of each entry, compiled
};

} // namespace Flash
