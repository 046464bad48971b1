// Any bytes as a parameter page (the first byte picks the firmware version):
// the decoder must stay inside the page, and its records must be the page's
// bytes from offset 0, in order and without gaps.
#include "bridge/page/pg_p.h"
#include "fuzz/fuzzhelp.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

using fuzz::check;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    const int versions[][3] = {{0, 0, 0}, {1, 19, 5}, {1, 20, 0}, {1, 28, 11}};
    const auto &v = versions[data[0] % 4];
    // An exact copy, so that a read past the end is caught.
    std::vector<std::uint8_t> page(data + 1, data + size);
    const int len = static_cast<int>(page.size());

    PG_p pg;
    check(pg.PGParam_Decode_Buf(page.data(), len, v[0], v[1], v[2]) == 0, "decode failed");
    std::size_t off = 0;
    for (const PGRecord &r : pg.decoded_book()) {
        check(!r.bytes.empty() && r.bytes[0] == r.id, "record without its id byte");
        check(pg.find_key(r.id) != nullptr, "record of an unknown id");
        check(off + r.bytes.size() <= page.size(), "record past the end of the page");
        check(std::equal(r.bytes.begin(), r.bytes.end(), page.begin() + static_cast<std::ptrdiff_t>(off)),
              "record bytes are not the page's bytes");
        std::vector<std::uint8_t> value;
        check(pg.get_decoded_pg_bytes(r.id, &value) == 0, "decoded record not found by id");
        off += r.bytes.size();
    }
    // Where the walk stopped, no further record could be read.
    if (off < page.size()) {
        PG_p rest;
        check(rest.PGParam_Decode_Buf(page.data() + off, static_cast<int>(page.size() - off), v[0], v[1],
                                      v[2]) == 0,
              "decode failed");
        check(rest.decoded_book().empty(), "walk stopped before a complete record");
    }

    // Decoding only the consumed part, and the one byte after it, gives the
    // same records. The byte after belongs in: a string record whose length
    // byte is 0 holds only its id, yet that length byte had to be read.
    PG_p prefix;
    const std::size_t seen = std::min(page.size(), off + 1);
    check(prefix.PGParam_Decode_Buf(page.data(), static_cast<int>(seen), v[0], v[1], v[2]) == 0,
          "decode failed");
    check(prefix.decoded_book().size() == pg.decoded_book().size(), "prefix decodes differently");
    return 0;
}
