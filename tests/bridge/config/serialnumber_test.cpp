/*
 * Checks advance_serial_text, which splits a serial at "+", adds the increment to its first
 * numeric field and returns the new text. A field that cannot be advanced is handed back by name,
 * and the output is then left alone.
 */
#include "bridge/config/serialnumber.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

TEST(SerialNumber, Advances)
{
    struct Case {
        std::string in;
        int increment;
        std::string out;
    };
    // Zero padding is kept and the field grows when needed, as in 99 to 100. Only the first number
    // moves, so 2026 advances and 0042 stays, but hexadecimal fields are all rewritten in lower
    // case, even with increment 0.
    const std::vector<Case> cases = {
        {"AB+0099", 1, "AB+0100"},
        {"AB+0x00ff", 1, "AB+0x0100"},
        {"AB+0XFF", 1, "AB+0x100"},
        {"ABC", 1, "ABC"},
        {"", 1, ""},
        {"99", 1, "100"},
        {"AB+0100", -1, "AB+0099"},
        {"CD+2026+0042", 1, "CD+2027+0042"},
        {"A1+05", 1, "A1+06"},
        {"+01+", 1, "+02+"},
        {"A+0xFF+0XAB", 0, "A+0xff+0xab"},
        {"S+0x9+7", 16, "S+0x19+7"},
        {"18446744073709551614", 1, "18446744073709551615"},
        {"0xfffffffffffffffe", 1, "0xffffffffffffffff"},
        {"0x0000000000000000000001", 1, "0x0000000000000000000002"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::string out = "untouched";
        std::string bad;
        ASSERT_EQ(advance_serial_text(c.in, c.increment, &out, &bad), SerialStep::Ok);
        EXPECT_EQ(out, c.out);
    }
}

// Numeric-looking fields that do not hold an unsigned 64-bit number are
// reported, never wrapped.
TEST(SerialNumber, FieldsOutOfRange)
{
    struct Case {
        std::string in;
        std::int64_t increment;
        std::string bad;
    };
    // Later fields are checked too: in the last case 1 could advance, yet the oversized second
    // number rejects the whole serial.
    const std::vector<Case> cases = {
        {"AB+18446744073709551616", 1, "18446744073709551616"},
        {"AB+0x10000000000000000", 1, "0x10000000000000000"},
        {"AB+0x", 1, "0x"},
        {"AB+0x12g", 1, "0x12g"},
        {"AB+18446744073709551615", 1, "18446744073709551615"},
        {"AB+0xffffffffffffffff", 1, "0xffffffffffffffff"},
        {"AB+0000", -1, "0000"},
        {"AB+5", INT64_MIN, "5"},
        {"A+1+99999999999999999999", 1, "99999999999999999999"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::string out = "untouched";
        std::string bad;
        EXPECT_EQ(advance_serial_text(c.in, c.increment, &out, &bad), SerialStep::FieldOutOfRange);
        EXPECT_EQ(bad, c.bad);
        EXPECT_EQ(out, "untouched");
    }
}

} // namespace
