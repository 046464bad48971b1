// GCC 12 reports a false "may be used uninitialized" inside the standard
// library's regex compiler when optimising with the sanitizers on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "bridge/config/cfgsyntax.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

// One row of the value table: the text to parse, then what the node must hold and what it must be
// written back as. Results that do not belong to a kind stay 0 or empty, so each row also checks
// that the other fields are left alone.
struct ValueCase {
    std::string value;
    int type;
    // Signed, so 0xffffffffffffffff is expected as -1. A boolean gives 1 or 0.
    std::int64_t number;
    // The characters between the outer quotes for a string, or the whole value in lower case for a
    // boolean.
    std::string text;
    Bytes bytes;
    // The normalised form, not the input: "1.5" becomes "1", and a byte list ends in a blank.
    std::string written;
};

// Builds count pairs of hex digits, each followed by a blank, and a closing "00" with none, so the
// list holds count + 1 bytes.
std::string hex_list(int count)
{
    std::string s;
    char buf[4];
    for (int i = 0; i < count; ++i) {
        // The mask keeps each number at two digits, so the three characters and the terminator
        // exactly fill buf. Without it, 256 would need a third digit and lose its blank.
        std::snprintf(buf, sizeof buf, "%02X ", i & 0xff);
        s += buf;
    }
    return s + "00";
}

TEST(CfgValue, KindsValuesAndWrittenForm)
{
    // The kind comes from a match anywhere in the value, the conversion from the value as a whole.
    // "My USB" is a boolean because of its "y", but the whole text is no known word, so it counts
    // as 0 and is written "false". In "0x10 abc" the part "10 ab" makes it a byte list, whose
    // pieces then give 0x10 and the low byte of 0xabc, 0xbc.
    const std::vector<ValueCase> cases = {
        {"0x1a2B", kValueHex, 0x1a2b, "", {}, "0x1a2b"},
        {"01 A0 ff", kValueBytes, 0, "", {0x01, 0xa0, 0xff}, "01 a0 ff "},
        {"\"My USB\"", kValueString, 0, "My USB", {}, "\"My USB\""},
        {"My USB", kValueBool, 0, "my usb", {}, "false"},
        {"12", kValueDecimal, 12, "", {}, "12"},
        {"1.5", kValueDecimal, 1, "", {}, "1"},
        {"0X1F", kValueHex, 0, "", {}, "0x0"},
        {"Yes", kValueBool, 1, "yes", {}, "yes"},
        {"N", kValueBool, 0, "n", {}, "n"},
        {"OFF", kValueBool, 0, "off", {}, "off"},
        {"on", kValueBool, 1, "on", {}, "on"},
        {"TRUE", kValueBool, 1, "true", {}, "true"},
        {"false", kValueBool, 0, "false", {}, "false"},
        // Quoted text: from the first to the last double quote.
        {"x \"q\" y", kValueString, 0, "q", {}, "\"q\""},
        {"\"a\"b\"", kValueString, 0, "a\"b", {}, "\"a\"b\""},
        {"\"\"", kValueString, 0, "", {}, "\"\""},
        // Hex numbers: after the first 'x', up to a blank, read from the end.
        {"0x12zz34", kValueHex, 0x34, "", {}, "0x34"},
        {"abc 0x10", kValueHex, 0x10, "", {}, "0x10"},
        {"xx 0x10", kValueHex, 0, "", {}, "0x0"},
        {"0x10 zzz", kValueHex, 0x10, "", {}, "0x10"},
        {"0x10 abc", kValueBytes, 0, "", {0x10, 0xbc}, "10 bc "},
        {"0xffffffffffffffff", kValueHex, -1, "", {}, "0xffffffffffffffff"},
        {"0x123456789abcdef0123", kValueHex, 0x456789abcdef0123, "", {}, "0x456789abcdef0123"},
        // Decimal numbers: the C conversion of the whole value.
        {"-5", kValueDecimal, -5, "", {}, "-5"},
        {"abc 5", kValueDecimal, 0, "", {}, "0"},
        {"99999999999999999999", kValueDecimal, INT64_MAX, "", {}, "9223372036854775807"},
        // Byte lists: pieces between blanks, tabs skipped, low 8 bits kept.
        {"0x0A 0B", kValueBytes, 0, "", {0x0a, 0x0b}, "0a 0b "},
        {"1ff 02", kValueBytes, 0, "", {0xff, 0x02}, "ff 02 "},
        {"01 02  \t03 zz", kValueBytes, 0, "", {0x01, 0x02, 0x03, 0x00}, "01 02 03 00 "},
        // Not recognised.
        {"hello", kValueNone, 0, "", {}, ""},
        {"y\"", kValueNone, 0, "", {}, ""},
        {"yes\"", kValueBool, 0, "yes\"", {}, "false"},
        {"\"qq", kValueNone, 0, "", {}, ""},
    };
    for (const ValueCase &c : cases) {
        SCOPED_TRACE(c.value);
        // A new node for each row, so no result of the row before can satisfy a check.
        ParserNode node;
        EXPECT_EQ(cfgsyntax::parse_value(c.value, &node), c.type != kValueNone);
        EXPECT_EQ(node.type, c.type);
        EXPECT_EQ(node.number, c.number);
        EXPECT_EQ(node.text, c.text);
        EXPECT_EQ(node.bytes, c.bytes);
        EXPECT_EQ(cfgsyntax::written_value(node), c.written);
    }
}

// Values far longer than any real one: no crash, same answer as for a short one.
TEST(CfgValue, LongValues)
{
    struct Case {
        std::string value;
        int type;
    };
    // The deciding characters lie far from the start, or the matching run is very long. Quotes win
    // over the "false" before them, because strings are tried first.
    const std::vector<Case> cases = {
        {"01" + std::string(5000, ' ') + "02", kValueBytes},
        {hex_list(4000), kValueBytes},
        {"\"" + std::string(20000, 'x') + "\"", kValueString},
        {"0x" + std::string(300, 'f'), kValueHex},
        {std::string(20000, ' ') + "q", kValueNone},
        {std::string(20000, 'q') + "off", kValueBool},
        {std::string(20000, 'q') + "y\"", kValueNone},
        {std::string(20000, 'q') + "false" + std::string(20000, '"'), kValueString},
        {std::string(10000, '"'), kValueString},
        {std::string(20000, '.') + "7", kValueDecimal},
    };
    for (const Case &c : cases) {
        // The longest value has 40005 characters; a failure message shows only the first 40.
        SCOPED_TRACE(c.value.substr(0, 40));
        EXPECT_EQ(cfgsyntax::value_type(c.value), c.type);
    }

    ParserNode node;
    ASSERT_TRUE(cfgsyntax::parse_value(hex_list(4000), &node));
    ASSERT_EQ(node.bytes.size(), 4001u);
    // The pairs count up and wrap after FF, so index 255 holds the last value before the wrap.
    EXPECT_EQ(node.bytes[255], 0xff);
    // This is the closing "00"; a continued count would give A0 here.
    EXPECT_EQ(node.bytes[4000], 0x00);

    // A hex number longer than 259 characters keeps the low 64 bits of all its digits.
    ASSERT_TRUE(cfgsyntax::parse_value("0x" + std::string(300, 'f'), &node));
    EXPECT_EQ(node.number, -1);
    ASSERT_TRUE(cfgsyntax::parse_value("0x1" + std::string(300, '0'), &node));
    // The 1 stands 300 hex digits up, far above bit 63, so only zeros remain.
    EXPECT_EQ(node.number, 0);
    ASSERT_TRUE(cfgsyntax::parse_value("0x" + std::string(300, '0') + "42", &node));
    EXPECT_EQ(node.number, 0x42);
}

// The classification searches in windows; it must agree with a plain search
// of the five patterns over the whole value.
TEST(CfgValue, AgreesWithWholeValueSearch)
{
    const auto icase = std::regex::ECMAScript | std::regex::icase;
    // Listed by precedence, with the kinds in the same order in types below; the two arrays must
    // change together. "01 02" also matches the decimal pattern and is a byte list only because
    // that one comes earlier.
    const std::regex patterns[] = {
        std::regex("\"([^\"]*)\"", std::regex::ECMAScript),
        std::regex("([0-9a-f][0-9a-f][ ]+)+[0-9a-f][0-9a-f]", icase),
        std::regex("0x[0-9a-f]+", icase),
        std::regex("[.]?[0-9]+", std::regex::ECMAScript),
        std::regex("[ ]*(?!\")((y(?:es)?|(true)|(on))|(n(?:o)?|(false)|(off))){1}(?!\")[ ]*", icase),
    };
    const int types[] = {kValueString, kValueBytes, kValueHex, kValueDecimal, kValueBool};
    // Characters the patterns are built from, with the blank repeated to make byte lists likelier,
    // plus a few that break a match.
    const std::string alphabet = "   \"0 1aAfFxXyYnNoeEstrulq.\t=";
    // A fixed seed and plain remainders give the same values on every run, so a mismatch can be
    // repeated.
    std::mt19937 rng(12345);
    for (int i = 0; i < 3000; ++i) {
        std::string value;
        // Lengths run from 0 to 159, so the empty value can occur too.
        const int length = static_cast<int>(rng() % 160);
        for (int k = 0; k < length; ++k)
            value.push_back(alphabet[rng() % alphabet.size()]);
        int expected = kValueNone;
        for (int p = 0; p < 5 && expected == kValueNone; ++p) {
            if (std::regex_search(value, patterns[p]))
                expected = types[p];
        }
        ASSERT_EQ(cfgsyntax::value_type(value), expected) << '[' << value << ']';
    }
}

// Only an empty line or a ';' in the first column makes a comment. Leading equals signs are
// skipped and the next one splits the line, so "K = a=b" keeps "a=b". Blanks are trimmed but tabs
// are not, and a carriage return ends the line.
TEST(CfgLine, Split)
{
    using K = cfgsyntax::LineKind;
    struct Case {
        std::string line;
        K kind;
        std::string key;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"", K::Comment, "", ""},
        {"; VID = 0x1", K::Comment, "", ""},
        {"===", K::OnlyEquals, "", ""},
        {"VID", K::NoValue, "", ""},
        {"VID =", K::NoValue, "", ""},
        {"VID =    ", K::NoValue, "", ""},
        {"   ", K::NoValue, "", ""},
        {"  VID  =  0x1  ", K::KeyValue, "VID", "0x1"},
        {"==VID=5", K::KeyValue, "VID", "5"},
        {"K = a=b", K::KeyValue, "K", "a=b"},
        {"K = 5\r6", K::KeyValue, "K", "5"},
        {"K = \r6", K::NoValue, "", ""},
        {"\tK = 5\t", K::KeyValue, "\tK", "5\t"},
        {" ;K = 1", K::KeyValue, ";K", "1"},
        {"K ; note = 1", K::KeyValue, "K ; note", "1"},
        {" = 5", K::KeyValue, "", "5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        cfgsyntax::Line l = cfgsyntax::split_line(c.line);
        EXPECT_EQ(l.kind, c.kind);
        // Every row that is not a KeyValue expects an empty key, even "VID =", where a name was
        // present.
        EXPECT_EQ(l.key, c.key);
        EXPECT_EQ(l.value, c.value);
    }
}

} // namespace
