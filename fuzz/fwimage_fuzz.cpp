// Any bytes as a firmware or LED image file from an operator: the header
// readers, the CRC check, the series check and the write plan must say what
// the bytes say, checked here against plain readings of the image format.
// A plan that passes its check stays inside the file and below the flash
// limit, and its pieces cover every segment byte exactly once.
#include "bridge/fwimage.h"
#include "bridge/icseries.h"
#include "bridge/writeplan.h"
#include "fuzz/fuzzhelp.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace
{

using fuzz::check;

// Reads a little-endian 32-bit field, with bytes past the end of the input counting as 0, so
// callers can name a field before they know the file holds it. With a 22-byte input, the field at
// 20 takes its low half from the last two bytes and its high half is 0.
std::uint32_t word(const std::uint8_t *data, std::size_t size, std::size_t at)
{
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i)
        v |= std::uint32_t(at + i < size ? data[at + i] : 0) << (8 * i);
    return v;
}

// Plain bitwise CRC-32 (reflected, polynomial 0xEDB88320).
std::uint32_t crc32(const std::uint8_t *p, std::size_t n)
{
    // Starting from all ones and inverting at the end makes an empty range give 0, the same value
    // the caller expects for a region of length 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // The subtraction gives all ones when the low bit is set and 0 otherwise, so the
        // polynomial is applied only for a set bit, without a branch.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// Holds check_segments and plan_pieces to the same bounds, worked out again here. A refusal must
// have a cause and ends the check; an accepted plan is then cut into pieces and walked. The piece
// size must be at least 1, since every piece has to hold a byte and not exceed it.
void check_plan(const std::vector<WriteSegment> &segments, std::uint64_t file_size, std::uint64_t limit,
                std::uint32_t piece_size)
{
    try {
        check_segments(segments, file_size, limit);
    } catch (const std::runtime_error &) {
        // A refusal is justified only if some non-empty segment leaves the file or the limit, or
        // if no segment has any bytes. Segments of length 0 are ignored wherever they point.
        bool inside = true;
        std::uint64_t total = 0;
        for (const WriteSegment &s : segments) {
            total += s.length;
            // The sums are made in 64 bits: an offset of 0xFFFFFFFF plus a length of 2 would wrap
            // to 1 in 32 bits and look as if it were inside.
            inside = inside && (s.length == 0 || (std::uint64_t(s.file_offset) + s.length <= file_size &&
                                                  std::uint64_t(s.flash_address) + s.length <= limit));
        }
        check(!inside || total == 0, "a plan inside the file and the flash was refused");
        return;
    }
    std::uint64_t total = 0;
    for (const WriteSegment &s : segments) {
        check(s.length == 0 || std::uint64_t(s.file_offset) + s.length <= file_size, "segment past the file");
        check(s.length == 0 || std::uint64_t(s.flash_address) + s.length <= limit, "segment past the flash");
        total += s.length;
    }
    check(total > 0, "an empty plan passed");
    const std::vector<WritePiece> pieces = plan_pieces(segments, piece_size);
    // This index runs on across the segments and is not reset, so the pieces must come in segment
    // order. A segment of length 0 takes none.
    std::size_t k = 0;
    for (const WriteSegment &s : segments) {
        std::uint64_t covered = 0;
        for (; k < pieces.size() && covered < s.length; ++k) {
            const WritePiece &p = pieces[k];
            check(p.length > 0 && p.length <= piece_size, "piece size");
            check(p.file_offset >= s.file_offset &&
                      std::uint64_t(p.file_offset) + p.length <= std::uint64_t(s.file_offset) + s.length,
                  "piece outside its segment");
            // The distance from the segment's start must be equal in file and flash, also for
            // backward segments: only the order of the pieces is reversed, not where their bytes
            // go.
            check(p.flash_address - s.flash_address == p.file_offset - s.file_offset,
                  "piece moved against its segment");
            // Forward pieces follow each other; backward ones come from the end.
            const std::uint64_t expected_start =
                s.backward ? std::uint64_t(s.file_offset) + s.length - covered - p.length
                           : std::uint64_t(s.file_offset) + covered;
            // For a segment at file offset 100 with length 10, cut into pieces of 4, 4 and 2,
            // forward starts are 100, 104 and 108, and backward starts are 106, 102 and 100.
            check(p.file_offset == expected_start, "pieces leave a gap or overlap");
            covered += p.length;
        }
        // The walk also stops when the pieces run out, so a plan that ends too early shows up
        // here.
        check(covered == s.length, "pieces do not cover the segment");
    }
    check(k == pieces.size(), "pieces beyond the segments");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // Built once per process and overwritten for each input; every reader below opens this same
    // file.
    static const std::string path = fuzz::scratch_path(".bin");
    fuzz::write_file(path, data, size);

    // The CRC: over [offset, offset + length) of the file, stored at 16. An
    // empty region has the CRC 0 wherever it starts.
    const std::uint32_t crc_offset = word(data, size, 20), crc_length = word(data, size, 24);
    // The order of the tests matters: the region is proved to lie inside the input, with a 64-bit
    // sum, before crc32 touches it.
    const bool crc_ok = size >= fwsig::kFieldsSize &&
                        (crc_length == 0 ? word(data, size, 16) == 0
                                         : std::uint64_t(crc_offset) + crc_length <= size &&
                                               crc32(data + crc_offset, crc_length) == word(data, size, 16));
    check((fwimage::fw_checkCRC32(path) == 0) == crc_ok, "CRC check disagrees with the bytes");

    fwsig::Version v;
    const int vrc = fwimage::get_fw_ver_from_bin(path, &v);
    // The record is five words from 76, so it ends at byte 96 and a shorter file must be refused.
    check((vrc == 0) == (size >= 96), "version record read from a file of the wrong size");
    if (vrc == 0)
        check(v.major == word(data, size, 76) && v.minor == word(data, size, 80) &&
                  v.patch == word(data, size, 84) && v.reserved == word(data, size, 88) &&
                  v.build_date == word(data, size, 92),
              "version record is not the bytes at 76");

    // The series check, for every model and the empty series.
    check(fwimage::check_bin_series(path, ICSeries(), false), "the empty series refused an image");
    for (const ICSeries &series : ICSeries::model_table()) {
        const std::uint32_t magic = word(data, size, 0);
        // The size test comes first because the chip byte is read straight from the input, without
        // the zero fill of word.
        const bool chip = size >= 16 && data[8] == series.property(ICSeries::kChipId);
        // For these two series codes the golden check looks at the chip byte alone, so an image
        // with the firmware magic passes as both normal and golden.
        const bool any_golden_magic = series.series_code() == 6 || series.series_code() == 7;
        const bool normal = chip && magic == fwsig::kMagicFirmware;
        const bool golden = chip && (any_golden_magic || magic == fwsig::kMagicGolden);
        check(fwimage::check_bin_series(path, series, false) == normal, "series check (normal) disagrees");
        check(fwimage::check_bin_series(path, series, true) == golden, "series check (golden) disagrees");
        check(fwimage::bin_fits_series(path, series) == (normal || golden), "series fit disagrees");
    }

    check(fwimage::is_led_bin(path) == (size >= 64 && word(data, size, 0) == ledheader64::kMagic),
          "LED image recognised against its magic");
    // Address plus length is kept to 24 bits: 0xFFF000 plus 0x2000 gives 0x001000. The masked
    // value cannot be negative, so -1 stays free to mean a file that is too short.
    const int end = fwimage::get_bin_flash_end(path);
    check(size < 96 ? end == -1 : end == int((word(data, size, 32) + word(data, size, 36)) & 0xFFFFFF),
          "flash end is not segment 0's end");
    check(fwimage::get_file_size(path) == size, "file size");

    // The write plans: of the signature block, and of the LED header.
    const std::uint32_t piece_size = 1 + (size > 0 ? data[size - 1] : 0) * 64u;
    // The last limit is 2^32, one past the highest 32-bit address, and needs the 64-bit type. The
    // input's length picks the limit.
    const std::uint64_t limits[] = {1u << 20, 8u << 20, 0x100000000ull};
    const std::uint64_t limit = limits[size % 3];
    if (size >= fwsig::kSize) {
        fwsig sig;
        std::copy(data, data + fwsig::kSize, sig.bytes.begin());
        const std::vector<WriteSegment> segments = firmware_segments(sig);
        check(segments.size() == 2 && segments[0].file_offset == word(data, size, 28) &&
                  segments[0].flash_address == word(data, size, 32) &&
                  segments[0].length == word(data, size, 36) &&
                  segments[1].file_offset == word(data, size, 40) &&
                  segments[1].flash_address == word(data, size, 44) &&
                  segments[1].length == word(data, size, 48),
              "segments are not the table's");
        check_plan(segments, size, limit, piece_size);
    }
    // The magic is not asked for here, so any input long enough has its first bytes planned as an
    // LED header too, even after passing through the firmware plan above.
    if (size >= ledheader64::kSize) {
        ledheader64 h;
        std::copy(data, data + ledheader64::kSize, h.bytes.begin());
        check_plan(led_segments(h), size, limit, piece_size);
    }
    return 0;
}
