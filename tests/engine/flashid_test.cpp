/*
 * Checks the lookup that turns a flash chip's identification bytes into a size in kB, and the
 * table that the lookup reads. One test goes through the lookup with made-up identifications, the
 * other walks the rows directly. Row order is part of the contract, because one identification can
 * fit both a generic row and a maker's own row.
 */
#include "app/engine/flashid.h"

#include <gtest/gtest.h>

namespace
{

TEST(FlashProductTable, SizeFromIdentification)
{
    const Flash::FLASH_PRODUCT_TABLE table;
    // Byte 0 carries the capacity code, byte 1 the memory type and byte 2 the maker. {0x15, 0x40,
    // 0xEF} is thus code 0x15 of maker 0xEF and gives 2048. An identification that no row fits
    // gives 0, as does a length of 3.
    const struct {
        const char *what;
        unsigned char id[4];
        unsigned length;
        int kB;
    } cases[] = {
        {"generic capacity code 0x15", {0x15, 0x40, 0xEF, 0x00}, 4, 2048},
        {"generic capacity code 0x10", {0x10, 0x30, 0xC2, 0x00}, 4, 64},
        {"generic code 0x20", {0x20, 0xBA, 0x20, 0x00}, 4, 65536},
        {"no row of maker 0xBF", {0x4B, 0x25, 0xBF, 0x00}, 4, 0},
        {"lower-case key against an upper-case pattern", {0x8C, 0x25, 0xBF, 0x00}, 4, 256},
        {"0xBF by memory type", {0x01, 0x49, 0xBF, 0x00}, 4, 128},
        {"0xBF 258e", {0x8E, 0x25, 0xBF, 0x00}, 4, 512},
        {"0xBF 5a..", {0x00, 0x5A, 0xBF, 0x00}, 4, 1024},
        {"0xBF capacity 43", {0x43, 0x26, 0xBF, 0x00}, 4, 8192},
        {"foreign maker", {0x15, 0x40, 0x12, 0x00}, 4, 0},
        {"length 3", {0x15, 0x40, 0xEF, 0x00}, 3, 0},
        {"generic rows decide before the maker's own row", {0x15, 0x02, 0x01, 0x00}, 4, 2048},
        {"maker 0x1F own row", {0x00, 0x26, 0x1F, 0x00}, 4, 2048},
        {"maker 0x1F second pattern", {0x01, 0x87, 0x1F, 0x00}, 4, 4096},
        {"byte 3 is not used", {0x17, 0x40, 0xEF, 0x99}, 4, 8192},
        {"unknown capacity code", {0x21, 0x40, 0xEF, 0x00}, 4, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(table.get_flash_size_kB(reinterpret_cast<const char *>(c.id), c.length), c.kB) << c.what;
    EXPECT_EQ(table.get_flash_size_kB(nullptr, 4), 0);
}

TEST(FlashProductTable, EntriesInTableOrder)
{
    const Flash::FLASH_PRODUCT_TABLE table;
    const auto &e = table.entries();
    ASSERT_EQ(e.size(), 171u);
    const std::uint8_t generic[] = {0xC2, 0x20, 0x01, 0x1F, 0xC8, 0x1C, 0x9D,
                                    0x37, 0xF8, 0xEF, 0x85, 0xA1, 0x68, 0x5E};
    // The generic part is 11 rows of 14 makers, so row 5 starts at entry 70 and holds 64 << 5 =
    // 2048 kB, the size the lookup gives for code 0x15.
    for (int row = 0; row < 11; ++row)
        for (int m = 0; m < 14; ++m) {
            EXPECT_EQ(e[row * 14 + m].maker, generic[m]) << row << " " << m;
            EXPECT_EQ(e[row * 14 + m].size_kB, row == 10 ? 65536 : 64 << row) << row;
        }
    const struct {
        std::uint8_t maker;
        std::size_t patterns;
        int kB;
    } rest[] = {{0xBF, 1, 64},   {0xBF, 1, 128},  {0xBF, 3, 256},  {0xBF, 2, 512},  {0xBF, 4, 1024},
                {0xBF, 1, 2048}, {0xBF, 1, 4096}, {0xBF, 1, 8192}, {0x01, 1, 4096}, {0x01, 1, 8192},
                {0x1F, 1, 256},  {0x1F, 1, 512},  {0x1F, 1, 1024}, {0x1F, 1, 2048}, {0x1F, 2, 4096},
                {0x1F, 2, 8192}, {0x1F, 2, 16384}};
    // The makers' own rows follow the 11 * 14 = 154 generic entries; 154 + 17 accounts for all
    // 171.
    for (std::size_t i = 0; i < 17; ++i) {
        EXPECT_EQ(e[154 + i].maker, rest[i].maker) << i;
        EXPECT_EQ(e[154 + i].patterns.size(), rest[i].patterns) << i;
        EXPECT_EQ(e[154 + i].size_kB, rest[i].kB) << i;
    }
}

} // namespace
