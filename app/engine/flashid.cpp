/*
 * Finds the capacity of a flash part from its identification bytes by matching a four-digit hex
 * key against patterns per manufacturer. The constructor expands kRows into one entry per
 * manufacturer and compiles the patterns into a second list with the same indexes.
 * get_flash_size_kB walks both lists together and takes the first match, so the order of the rows
 * counts.
 */
#include "app/engine/flashid.h"

#include "common/log.h"

#include <cstdio>
#include <initializer_list>
#include <regex>
#include <string>

namespace Flash
{

namespace
{

// An initializer_list only refers to its array. That works here because the arrays live as long as
// the static kRows; a Row made at run time must not outlive its lists.
struct Row {
    std::initializer_list<std::uint8_t> makers;
    std::initializer_list<const char *> patterns;
    int size_kB;
};

// Makers whose parts follow the common capacity-code rule (2^n bytes).
constexpr std::initializer_list<std::uint8_t> kGeneric = {0xC2, 0x20, 0x01, 0x1F, 0xC8, 0x1C, 0x9D,
                                                          0x37, 0xF8, 0xEF, 0x85, 0xA1, 0x68, 0x5E};

// A pattern has to cover all four digits: ".{2}(18)" tests only the capacity code and "(48).{2}"
// only the memory type. For a generic row, code 0x14 stands for 2^20 bytes, hence 1024 kB.
const Row kRows[] = {
    {kGeneric, {".{2}(10)"}, 64},
    {kGeneric, {".{2}(11)"}, 128},
    {kGeneric, {".{2}(12)"}, 256},
    {kGeneric, {".{2}(13)"}, 512},
    {kGeneric, {".{2}(14)"}, 1024},
    {kGeneric, {".{2}(15)"}, 2048},
    {kGeneric, {".{2}(16)"}, 4096},
    {kGeneric, {".{2}(17)"}, 8192},
    {kGeneric, {".{2}(18)"}, 16384},
    {kGeneric, {".{2}(19)"}, 32768},
    {kGeneric, {".{2}(20)"}, 65536},
    {{0xBF}, {"(48).{2}"}, 64},
    {{0xBF}, {"(49).{2}"}, 128},
    {{0xBF}, {"(2612)", "(258C)", "(43).{2}"}, 256},
    {{0xBF}, {"(258E)", ".{2}(14)"}, 512},
    {{0xBF}, {".{2}(18)", ".{2}(8E)", "(5B).{2}", "(5A).{2}"}, 1024},
    {{0xBF}, {".{2}(41)"}, 2048},
    {{0xBF}, {".{2}(42)"}, 4096},
    {{0xBF}, {".{2}(43)"}, 8192},
    {{0x01}, {"(0215)"}, 4096},
    {{0x01}, {"(0216)"}, 8192},
    {{0x1F}, {"(2300)"}, 256},
    {{0x1F}, {"(2400)"}, 512},
    {{0x1F}, {"(2500)"}, 1024},
    {{0x1F}, {"(2600)"}, 2048},
    {{0x1F}, {"(2700)", "(8701)"}, 4096},
    {{0x1F}, {"(2800)", "(8801)"}, 8192},
    {{0x1F}, {"(2900)", "(8901)"}, 16384},
};

} // namespace

struct FLASH_PRODUCT_TABLE::Compiled {
    std::vector<std::vector<std::regex>> patterns; // one list per entry
};

FLASH_PRODUCT_TABLE::FLASH_PRODUCT_TABLE() : compiled(std::make_unique<Compiled>())
{
    for (const Row &row : kRows) {
        std::vector<std::string> texts(row.patterns.begin(), row.patterns.end());
        std::vector<std::regex> regexes;
        for (const std::string &p : texts)
            regexes.emplace_back(p, std::regex::ECMAScript | std::regex::icase);
        for (std::uint8_t maker : row.makers) {
            // Both lists grow by one in the same step, which keeps entry i and its compiled
            // patterns together.
            table.push_back(Entry{maker, texts, row.size_kB});
            compiled->patterns.push_back(regexes);
        }
    }
}

// Defined here because unique_ptr needs the complete Compiled type to delete it.
FLASH_PRODUCT_TABLE::~FLASH_PRODUCT_TABLE() = default;

int FLASH_PRODUCT_TABLE::get_flash_size_kB(const char *id, unsigned length) const
{
    int size = 0;
    if (id != nullptr && length >= 4) {
        // Read as unsigned, since a byte from 0x80 up could otherwise be sign-extended and spoil
        // the key.
        const auto *b = reinterpret_cast<const unsigned char *>(id);
        char key[8];
        // Bytes 0x18, 0x40, 0xEF give the key "4018" and maker 0xEF, which matches ".{2}(18)":
        // 16384 kB.
        std::snprintf(key, sizeof key, "%04x", static_cast<unsigned>(b[1]) << 8 | b[0]);
        const std::string text(key);
        const std::uint8_t maker = b[2];
        // A non-zero size also ends this loop; the break below leaves only the pattern loop.
        for (std::size_t i = 0; i < table.size() && size == 0; ++i) {
            if (table[i].maker != maker)
                continue;
            for (const std::regex &re : compiled->patterns[i])
                if (std::regex_match(text, re)) {
                    size = table[i].size_kB;
                    break;
                }
        }
    }
    MP_LOG(LogLevel::Debug, "Flash::FLASH_PRODUCT_TABLE::get_flash_size_kB", "%d", size);
    return size;
}

} // namespace Flash
