/*
 * Reads the text description of a simulated line into a LineDescription, one line at a time.
 * parse_line_description() strips comments, splits each line into words and passes them to one
 * Reader, which remembers the names and ports used so far, so each entry is checked against those
 * above it. The first bad line ends the reading, and the caller's object is filled only when the
 * whole text was accepted. parse_size() is a separate helper for sizes such as 64M, which the line
 * uses for disk images.
 */
#include "platform/sim/linedescription.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <sstream>

namespace sim
{

namespace
{

// Neither ':' nor a path separator gets through: place() splits at the first ':', and a device's
// name becomes a single folder below the state folder.
bool valid_name(const std::string &name)
{
    if (name.empty() || name.size() > 32)
        return false;
    // The cast is needed because isalnum() is undefined for negative char values, which bytes of
    // UTF-8 text can be.
    for (char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
            return false;
    }
    return true;
}

// Nine digits at most keep the value below 2^32 (999999999 at the largest), so the conversion
// cannot overflow. Signs and blanks are refused, leading zeros are accepted.
bool parse_number(const std::string &text, std::uint32_t *value)
{
    if (text.empty() || text.size() > 9)
        return false;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    *value = static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

// Holds what must be unique across the whole text, so one Reader serves exactly one description.
// Hubs and devices share m_names, and therefore cannot have the same name.
class Reader
{
public:
    bool line(int number, const std::vector<std::string> &words, LineDescription *out, std::string *what);

private:
    const LineHub *hub(const LineDescription &d, const std::string &name) const;
    bool place(const LineDescription &d, const std::string &at, std::string *hubName, std::uint32_t *port,
               std::string *what);
    std::set<std::string> m_names;
    std::set<std::pair<std::string, std::uint32_t>> m_taken;
};

// The pointer goes into d.hubs and is good only until the next hub is appended.
const LineHub *Reader::hub(const LineDescription &d, const std::string &name) const
{
    for (const LineHub &h : d.hubs) {
        if (h.name == name)
            return &h;
    }
    return nullptr;
}

// Resolves "h1:3" to hub "h1" and port 3 and claims that port. The hub is looked up among those
// already stored, so a hub cannot be placed on itself or on a later one. The outputs may be partly
// written on failure.
bool Reader::place(const LineDescription &d, const std::string &at, std::string *hubName, std::uint32_t *port,
                   std::string *what)
{
    auto colon = at.find(':');
    // With a second colon, as in "h1:3:4", the port text is "3:4" and fails the digit check.
    if (colon == std::string::npos || !parse_number(at.substr(colon + 1), port)) {
        *what = "expected <hub>:<port> after 'at', got '" + at + "'";
        return false;
    }
    *hubName = at.substr(0, colon);
    const LineHub *h = hub(d, *hubName);
    if (!h) {
        *what = "unknown hub '" + *hubName + "'";
        return false;
    }
    if (*port < 1 || *port > h->ports) {
        *what = "hub '" + *hubName + "' has no port " + std::to_string(*port);
        return false;
    }
    // The key holds the parsed number, so "h1:3" and "h1:03" claim the same port.
    if (!m_taken.insert({*hubName, *port}).second) {
        *what = "port " + at + " is already taken";
        return false;
    }
    return true;
}

// Needs at least one word, since the verb is read unchecked. Entries are appended to *out only
// after their last check has passed.
bool Reader::line(int number, const std::vector<std::string> &words, LineDescription *out, std::string *what)
{
    const std::string &verb = words[0];
    if (verb == "profile") {
        if (words.size() != 2 || (words[1] != "fast" && words[1] != "realistic")) {
            *what = "expected 'profile fast' or 'profile realistic'";
            return false;
        }
        // A repeated profile line replaces the earlier one. The value is kept for the line as a
        // whole, so its place among the devices does not matter.
        out->profile = words[1];
        return true;
    }
    if (verb == "controller" || verb == "hub") {
        const bool root = verb == "controller";
        const std::size_t expected = root ? 4 : 6;
        // "controller h1 ports 4" has 4 words with "ports" at index 2; "hub h2 at h1:3 ports 4"
        // has 6 with it at index 4.
        const std::size_t portsAt = root ? 2 : 4;
        LineHub h;
        h.root = root;
        h.lineNumber = number;
        // The word count must be tested first, as the other conditions index into the list.
        if (words.size() != expected || words[portsAt] != "ports" || (!root && words[2] != "at") ||
            !parse_number(words[portsAt + 1], &h.ports)) {
            *what = root ? "expected 'controller <hub> ports <n>'"
                         : "expected 'hub <name> at <hub>:<port> ports <n>'";
            return false;
        }
        h.name = words[1];
        if (!valid_name(h.name)) {
            *what = "bad name '" + h.name + "'";
            return false;
        }
        if (h.ports < 1 || h.ports > 15) {
            *what = "a hub has 1 to 15 ports";
            return false;
        }
        if (!m_names.insert(h.name).second) {
            *what = "the name '" + h.name + "' is used twice";
            return false;
        }
        // Only external hubs take a port; a root hub keeps an empty parent and port 0.
        if (!root && !place(*out, words[3], &h.parent, &h.parentPort, what))
            return false;
        out->hubs.push_back(h);
        return true;
    }
    if (verb == "enclosure" || verb == "stick") {
        LineDevice dev;
        dev.kind = verb == "stick" ? LineDevice::kStick : LineDevice::kEnclosure;
        dev.lineNumber = number;
        if (words.size() < 4 || words[2] != "at") {
            *what = "expected '" + verb + " <name> at <hub>:<port> [key=value ...]'";
            return false;
        }
        dev.name = words[1];
        if (!valid_name(dev.name)) {
            *what = "bad name '" + dev.name + "'";
            return false;
        }
        if (!m_names.insert(dev.name).second) {
            *what = "the name '" + dev.name + "' is used twice";
            return false;
        }
        if (!place(*out, words[3], &dev.hub, &dev.port, what))
            return false;
        for (std::size_t i = 4; i < words.size(); ++i) {
            // Splits at the first '=', so a value may contain further ones. "key=" gives an empty
            // value, "=x" is refused.
            auto eq = words[i].find('=');
            if (eq == std::string::npos || eq == 0) {
                *what = "expected key=value, got '" + words[i] + "'";
                return false;
            }
            dev.options.emplace_back(words[i].substr(0, eq), words[i].substr(eq + 1));
        }
        out->devices.push_back(std::move(dev));
        return true;
    }
    *what = "unknown entry '" + verb + "'";
    return false;
}

} // namespace

std::string LineDevice::option(const std::string &key, const std::string &fallback) const
{
    // The first match wins when a key was given more than once.
    for (const auto &kv : options) {
        if (kv.first == key)
            return kv.second;
    }
    return fallback;
}

bool parse_line_description(const std::string &text, LineDescription *line, std::string *error)
{
    LineDescription out;
    Reader reader;
    std::istringstream in(text);
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        // Blank and comment lines are counted too, so that the number in a message matches the
        // text.
        ++number;
        if (auto hash = raw.find('#'); hash != std::string::npos)
            raw.erase(hash);
        std::istringstream words(raw);
        std::vector<std::string> list;
        for (std::string w; words >> w;)
            list.push_back(w);
        if (list.empty())
            continue;
        std::string what;
        if (!reader.line(number, list, &out, &what)) {
            if (error)
                *error = "line " + std::to_string(number) + ": " + what;
            return false;
        }
    }
    // Testing for no hubs at all is enough: an external hub needs one described before it, so the
    // first hub stored must be a controller's.
    if (out.hubs.empty()) {
        if (error)
            *error = "the line has no controller";
        return false;
    }
    *line = std::move(out);
    return true;
}

// "64M" gives 64 * 2^20 = 67108864. The suffix may be in either case, and *bytes is written only
// on success.
bool parse_size(const std::string &text, std::uint64_t *bytes)
{
    if (text.empty())
        return false;
    std::string digits = text;
    std::uint64_t unit = 1;
    switch (std::toupper(static_cast<unsigned char>(text.back()))) {
    case 'K':
        unit = 1ull << 10;
        break;
    case 'M':
        unit = 1ull << 20;
        break;
    case 'G':
        unit = 1ull << 30;
        break;
    case 'T':
        unit = 1ull << 40;
        break;
    default:
        break;
    }
    // An unknown suffix leaves unit at 1 and stays in the digits, where the digit check refuses
    // it. A lone "K" leaves no digits.
    if (unit != 1)
        digits.pop_back();
    if (digits.empty() || digits.size() > 12)
        return false;
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
    }
    std::uint64_t n = std::strtoull(digits.c_str(), nullptr, 10);
    // Dividing the maximum avoids overflowing the product: with T the limit is 16777215, so
    // "16777216T" is refused.
    if (n == 0 || n > (~0ull) / unit)
        return false;
    *bytes = n * unit;
    return true;
}

} // namespace sim
