// Any bytes as a configuration file: the parser must store only recognised
// values, agree with a plain search of the five value patterns, write an
// unchanged file back as it was read and a changed one in a form that reads
// back to itself, and build pages that stay inside their buffer.
#include "bridge/config/cfgsyntax.h"
#include "bridge/page/pg_p.h"
#include "fuzz/fuzzhelp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using fuzz::check;

// The five searches over the whole value, for values short enough that the
// regex engine's recursion stays shallow.
int reference_type(const std::string &value)
{
    static const auto icase = std::regex::ECMAScript | std::regex::icase;
    static const std::regex patterns[] = {
        std::regex("\"([^\"]*)\"", std::regex::ECMAScript),
        std::regex("([0-9a-f][0-9a-f][ ]+)+[0-9a-f][0-9a-f]", icase),
        std::regex("0x[0-9a-f]+", icase),
        std::regex("[.]?[0-9]+", std::regex::ECMAScript),
        std::regex("[ ]*(?!\")((y(?:es)?|(true)|(on))|(n(?:o)?|(false)|(off))){1}(?!\")[ ]*", icase),
    };
    static const int types[] = {kValueString, kValueBytes, kValueHex, kValueDecimal, kValueBool};
    for (int i = 0; i < 5; ++i) {
        if (std::regex_search(value, patterns[i]))
            return types[i];
    }
    return kValueNone;
}

bool has_semicolon_key(const GeneralParser &p)
{
    for (const ParserNode &n : p.nodes()) {
        if (!n.key.empty() && n.key[0] == ';')
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    // Line by line against the reference searches.
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        cfgsyntax::Line l = cfgsyntax::split_line(line);
        if (l.kind == cfgsyntax::LineKind::KeyValue && l.value.size() <= 96)
            check(cfgsyntax::value_type(l.value) == reference_type(l.value),
                  "value kind differs from the search");
        start = end + 1;
    }

    PG_p pg;
    std::istringstream in(text);
    pg.Read_CfgStream(in);
    for (const ParserNode &n : pg.nodes()) {
        check(n.type != kValueNone, "unrecognised value stored");
        check(n.key.find('=') == std::string::npos && n.key.find('\n') == std::string::npos, "bad key");
    }

    // Nothing was set: the file writes back exactly as it was read.
    check(pg.Cfg_Text() == text, "unchanged file not written back as read");

    // Every node given a new value: the text reads back to those values (a
    // key that starts with ';' is read back as a comment and is left out of
    // this check).
    if (!has_semicolon_key(pg)) {
        GeneralParser changed(pg);
        for (const ParserNode &n : pg.nodes()) {
            if (n.type == kValueString)
                changed.Set_ParserNode(n.key, n.text + "!");
            else if (n.type != kValueBytes)
                changed.Set_ParserNode(n.key,
                                       static_cast<std::int64_t>(static_cast<std::uint64_t>(n.number) + 1));
        }
        GeneralParser again;
        std::istringstream in2(changed.Cfg_Text());
        again.Read_CfgStream(in2);
        check(again.nodes().size() == changed.nodes().size(), "written form lost nodes");
        for (std::size_t i = 0; i < again.nodes().size() && i < changed.nodes().size(); ++i) {
            const ParserNode &a = again.nodes()[i];
            const ParserNode &c = changed.nodes()[i];
            // A boolean is written as a word of its family, read back as that word.
            const bool same = c.type == kValueBool ? (a.number != 0) == (c.number != 0)
                                                   : a.number == c.number && a.text == c.text;
            check(a.key == c.key && a.type == c.type && a.bytes == c.bytes && same,
                  "written form reads back to other values");
        }
    }

    // Pages of every length up to a full one stay inside their buffer.
    const int versions[][3] = {{0, 0, 0}, {1, 19, 5}, {1, 30, 12}};
    const int len = size > 0 ? static_cast<int>(data[0]) * 8 + 1 : PG_p::kPageLength;
    for (const auto &v : versions) {
        pg.build_encoded_book(v[0], v[1], v[2]);
        std::vector<std::uint8_t> page(static_cast<std::size_t>(len));
        pg.encode_page(page.data(), len);
        std::vector<std::uint8_t> full(PG_p::kPageLength);
        pg.encode_page(full.data(), PG_p::kPageLength);
        check(std::equal(page.begin(), page.end(), full.begin()),
              "short page is not a prefix of the full one");

        // Decoding the page gives the encoded records back, up to the first
        // PHY table (its count byte comes from the operator's bytes as they are).
        PG_p decoder;
        check(decoder.PGParam_Decode_Buf(full.data(), PG_p::kPageLength, v[0], v[1], v[2]) == 0,
              "decode failed");
        const auto &enc = pg.encoded_book();
        const auto &dec = decoder.decoded_book();
        std::size_t total = 0;
        for (const PGRecord &r : enc)
            total += r.bytes.size();
        for (std::size_t i = 0; i < enc.size() && i < dec.size(); ++i) {
            if (enc[i].type == kPgPhyTable)
                break;
            check(dec[i].bytes == enc[i].bytes, "decoded record differs from the encoded one");
        }
        bool phy = false;
        for (const PGRecord &r : enc)
            phy = phy || r.type == kPgPhyTable;
        if (!phy && total <= static_cast<std::size_t>(PG_p::kPageLength))
            check(dec.size() == enc.size(), "decoded book is shorter than the encoded one");
    }
    return 0;
}
