// GCC 12 reports a false "may be used uninitialized" inside the standard
// library's regex compiler when optimising with the sanitizers on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "bridge/config/cfgsyntax.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <regex>

namespace cfgsyntax
{

namespace
{

constexpr auto kIcase = std::regex::ECMAScript | std::regex::icase;

const std::regex &string_re()
{
    static const std::regex re("\"([^\"]*)\"", std::regex::ECMAScript);
    return re;
}

const std::regex &bytes_re()
{
    static const std::regex re("([0-9a-f][0-9a-f][ ]+)+[0-9a-f][0-9a-f]", kIcase);
    return re;
}

const std::regex &hex_re()
{
    static const std::regex re("0x[0-9a-f]+", kIcase);
    return re;
}

const std::regex &decimal_re()
{
    static const std::regex re("[.]?[0-9]+", std::regex::ECMAScript);
    return re;
}

const std::regex &bool_re()
{
    static const std::regex re("[ ]*(?!\")((y(?:es)?|(true)|(on))|(n(?:o)?|(false)|(off))){1}(?!\")[ ]*",
                               kIcase);
    return re;
}

bool is_hex_digit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<unsigned>(c - 'a' + 10);
    return static_cast<unsigned>(c - 'A' + 10);
}

char ascii_lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The searches only ask whether a match exists. The regex engine recurses once
// per matched character and backtracks quadratically over long runs, so a
// hostile value of some thousand characters would overflow the stack or take
// seconds. Two reductions keep the answer and bound the work:
// - A run of blanks matters only as "at least one blank", so runs are folded
//   to one blank.
// - After folding, a match of the byte-list, hex, decimal or boolean pattern
//   needs at most five characters and the one character after it (the
//   boolean's closing look-ahead for '"'). Searching overlapping windows of
//   kWindow characters, each extended by the next character when that is a
//   '"', finds such a match exactly when the whole text has one.
// - The quoted-text pattern matches exactly when the text has two '"'; every
//   run of other characters is folded to one character before its search.
constexpr std::size_t kWindow = 64;
constexpr std::size_t kOverlap = 16;

std::string fold_blanks(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out.push_back(c);
    }
    return out;
}

std::string quote_skeleton(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '"')
            out.push_back('"');
        else if (out.empty() || out.back() == '"')
            out.push_back('a');
    }
    return out;
}

bool windowed_search(const std::string &folded, const std::regex &re)
{
    if (folded.size() <= kWindow)
        return std::regex_search(folded, re);
    for (std::size_t start = 0; start < folded.size(); start += kWindow - kOverlap) {
        std::size_t length = std::min(kWindow, folded.size() - start);
        std::size_t end = start + length;
        if (end < folded.size() && folded[end] == '"')
            ++length;
        if (std::regex_search(folded.begin() + static_cast<std::ptrdiff_t>(start),
                              folded.begin() + static_cast<std::ptrdiff_t>(start + length), re))
            return true;
        if (end >= folded.size())
            break;
    }
    return false;
}

// Pieces between blanks; each read as hex after leading blanks and tabs (an
// optional 0x prefix as the C library accepts it), keeping the low 8 bits.
std::vector<std::uint8_t> parse_bytes(const std::string &value)
{
    std::vector<std::uint8_t> bytes;
    std::size_t pos = 0;
    while (pos < value.size()) {
        std::size_t end = value.find(' ', pos);
        if (end == std::string::npos)
            end = value.size();
        if (end > pos) {
            std::size_t i = pos;
            while (i < end && (value[i] == ' ' || value[i] == '\t'))
                ++i;
            if (i + 2 < end && value[i] == '0' && (value[i + 1] == 'x' || value[i + 1] == 'X') &&
                is_hex_digit(value[i + 2]))
                i += 2;
            unsigned byte = 0;
            for (; i < end && is_hex_digit(value[i]); ++i)
                byte = ((byte << 4) | hex_digit_value(value[i])) & 0xffu;
            bytes.push_back(static_cast<std::uint8_t>(byte));
        }
        pos = end + 1;
    }
    return bytes;
}

// The text after the first lower-case 'x' up to the next blank, read from its
// last character backwards while the characters are hex digits. Digits beyond
// the sixteenth from the end do not reach a 64-bit value, however long the
// text is.
std::int64_t parse_hex_number(const std::string &value)
{
    std::size_t x = value.find('x');
    if (x == std::string::npos)
        return 0;
    std::size_t end = value.find(' ', x + 1);
    if (end == std::string::npos)
        end = value.size();
    std::uint64_t number = 0;
    unsigned shift = 0;
    for (std::size_t i = end; i > x + 1 && shift < 64; --i, shift += 4) {
        char c = value[i - 1];
        if (!is_hex_digit(c))
            break;
        number |= static_cast<std::uint64_t>(hex_digit_value(c)) << shift;
    }
    return static_cast<std::int64_t>(number);
}

std::string lower_trimmed(const std::string &value)
{
    std::string text = trim_blanks(value);
    for (char &c : text)
        c = ascii_lower(c);
    return text;
}

} // namespace

std::string trim_blanks(const std::string &text)
{
    std::size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    std::size_t last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

Line split_line(const std::string &line)
{
    Line out;
    if (line.empty() || line[0] == ';') {
        out.kind = LineKind::Comment;
        return out;
    }
    std::size_t start = line.find_first_not_of('=');
    if (start == std::string::npos) {
        out.kind = LineKind::OnlyEquals;
        return out;
    }
    std::size_t eq = line.find('=', start);
    if (eq == std::string::npos) {
        out.kind = LineKind::NoValue;
        return out;
    }
    std::size_t cr = line.find('\r', eq + 1);
    std::string value =
        trim_blanks(line.substr(eq + 1, cr == std::string::npos ? std::string::npos : cr - eq - 1));
    if (value.empty()) {
        out.kind = LineKind::NoValue;
        return out;
    }
    out.kind = LineKind::KeyValue;
    out.key = trim_blanks(line.substr(start, eq - start));
    out.value = std::move(value);
    return out;
}

int value_type(const std::string &value)
{
    if (std::regex_search(quote_skeleton(value), string_re()))
        return kValueString;
    const std::string folded = fold_blanks(value);
    if (windowed_search(folded, bytes_re()))
        return kValueBytes;
    if (windowed_search(folded, hex_re()))
        return kValueHex;
    if (windowed_search(folded, decimal_re()))
        return kValueDecimal;
    if (windowed_search(folded, bool_re()))
        return kValueBool;
    return kValueNone;
}

bool parse_value(const std::string &value, ParserNode *node)
{
    node->type = value_type(value);
    node->bytes.clear();
    node->number = 0;
    node->text.clear();
    switch (node->type) {
    case kValueString: {
        std::size_t first = value.find('"');
        std::size_t last = value.rfind('"');
        node->text = value.substr(first + 1, last - first - 1);
        return true;
    }
    case kValueBytes:
        node->bytes = parse_bytes(value);
        return true;
    case kValueHex:
        node->number = parse_hex_number(value);
        return true;
    case kValueDecimal:
        node->number = std::strtoll(value.c_str(), nullptr, 10);
        return true;
    case kValueBool:
        node->text = lower_trimmed(value);
        node->number =
            (node->text == "true" || node->text == "yes" || node->text == "on" || node->text == "y");
        return true;
    default:
        return false;
    }
}

std::string written_value(const ParserNode &node)
{
    char buf[32];
    switch (node.type) {
    case kValueBytes: {
        std::string out;
        out.reserve(node.bytes.size() * 3);
        for (std::uint8_t b : node.bytes) {
            std::snprintf(buf, sizeof buf, "%02x ", b);
            out += buf;
        }
        return out;
    }
    case kValueHex:
        std::snprintf(buf, sizeof buf, "0x%" PRIx64, static_cast<std::uint64_t>(node.number));
        return buf;
    case kValueDecimal:
        std::snprintf(buf, sizeof buf, "%" PRId64, node.number);
        return buf;
    case kValueString:
        return "\"" + node.text + "\"";
    case kValueBool: {
        const bool on = node.number != 0;
        if (node.text == "y" || node.text == "n")
            return on ? "y" : "n";
        if (node.text == "yes" || node.text == "no")
            return on ? "yes" : "no";
        if (node.text == "on" || node.text == "off")
            return on ? "on" : "off";
        return on ? "true" : "false";
    }
    default:
        return std::string();
    }
}

std::string written_line(const ParserNode &node)
{
    return node.key + " = " + written_value(node);
}

} // namespace cfgsyntax
