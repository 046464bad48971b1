/*
 * Works in three passes over one token list: the text is cut at '+', the tokens are classified and
 * parsed, then one number is changed and the list is printed back. Parsing covers the whole list
 * before any value changes, so a bad field late in the text fails the call even when an earlier
 * field is the one to advance. A numeric token carries both its value and its written width
 * through to the printing. The caller's output is assigned only once no failure result can follow.
 */
#include "bridge/config/serialnumber.h"

#include <cinttypes>
#include <cstdio>
#include <limits>
#include <vector>

namespace
{

enum class FieldKind { Text, Decimal, Hex };

struct Token {
    std::string text;
    FieldKind kind = FieldKind::Text;
    std::size_t digits = 0; // digits as written, leading zeros included
    std::uint64_t value = 0;
};

int digit_value(char c, unsigned base)
{
    // Stays -1 for a character outside the base, which makes parse_unsigned refuse the whole
    // token.
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v;
}

// False when a character is no digit of the base or the value does not fit.
bool parse_unsigned(const std::string &digits, unsigned base, std::uint64_t *value)
{
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    // Reached for a bare "0x", which leaves nothing after the prefix.
    if (digits.empty())
        return false;
    for (char c : digits) {
        int d = digit_value(c, base);
        if (d < 0)
            return false;
        // Checked before multiplying, because unsigned overflow would wrap silently. In base 10
        // with v at 1844674407370955161, a next digit 5 still fits, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (v > (kMax - static_cast<std::uint64_t>(d)) / base)
            return false;
        v = v * base + static_cast<std::uint64_t>(d);
    }
    *value = v;
    return true;
}

bool only_decimal_digits(const std::string &s)
{
    // An empty token, as in "A++1", counts as literal text, so the doubled '+' survives the
    // joining.
    if (s.empty())
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

std::string print_field(const Token &t)
{
    char buf[32];
    if (t.kind == FieldKind::Hex)
        std::snprintf(buf, sizeof buf, "%" PRIx64, t.value);
    else
        std::snprintf(buf, sizeof buf, "%" PRIu64, t.value);
    std::string digits = buf;
    // The old width is a minimum: 0099 plus 1 prints as 0100, 100 less 1 as 099, but 99 plus 1
    // grows to 100.
    if (digits.size() < t.digits)
        digits.insert(0, t.digits - digits.size(), '0');
    return t.kind == FieldKind::Hex ? "0x" + digits : digits;
}

} // namespace

SerialStep advance_serial_text(const std::string &text, std::int64_t increment, std::string *out,
                               std::string *bad_field)
{
    std::vector<Token> tokens;
    std::size_t start = 0;
    for (;;) {
        std::size_t plus = text.find('+', start);
        Token t;
        t.text = text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        tokens.push_back(std::move(t));
        // Tested after the push, so a text ending in '+' keeps its empty last token.
        if (plus == std::string::npos)
            break;
        start = plus + 1;
    }

    for (Token &t : tokens) {
        bool ok = true;
        if (t.text.size() >= 2 && t.text[0] == '0' && (t.text[1] == 'x' || t.text[1] == 'X')) {
            t.kind = FieldKind::Hex;
            t.digits = t.text.size() - 2;
            ok = parse_unsigned(t.text.substr(2), 16, &t.value);
        } else if (only_decimal_digits(t.text)) {
            t.kind = FieldKind::Decimal;
            t.digits = t.text.size();
            ok = parse_unsigned(t.text, 10, &t.value);
        }
        if (!ok) {
            if (bad_field)
                *bad_field = t.text;
            return SerialStep::FieldOutOfRange;
        }
    }

    for (Token &t : tokens) {
        if (t.kind == FieldKind::Text)
            continue;
        constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
        if (increment >= 0) {
            auto up = static_cast<std::uint64_t>(increment);
            if (t.value > kMax - up) {
                if (bad_field)
                    *bad_field = t.text;
                return SerialStep::FieldOutOfRange;
            }
            t.value += up;
        } else {
            // Magnitude of a negative 64-bit value, INT64_MIN included.
            std::uint64_t down = static_cast<std::uint64_t>(-(increment + 1)) + 1;
            if (t.value < down) {
                if (bad_field)
                    *bad_field = t.text;
                return SerialStep::FieldOutOfRange;
            }
            t.value -= down;
        }
        // Later fields keep their values: AB+0099+07 advanced by 1 gives AB+0100+07.
        break;
    }

    std::string joined;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0)
            joined += '+';
        joined += tokens[i].kind == FieldKind::Text ? tokens[i].text : print_field(tokens[i]);
    }
    *out = std::move(joined);
    return SerialStep::Ok;
}
