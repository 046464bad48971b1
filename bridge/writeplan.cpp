/*
 * Describes a write as segments, cuts them into pieces in write order, and checks them against the
 * file and flash sizes. The three builders give the same kind of list, which both plan_pieces and
 * check_segments take. Planning does no range check of its own, so a list has to pass
 * check_segments separately.
 */
#include "bridge/writeplan.h"

#include "common/log.h"

#include <algorithm>
#include <stdexcept>

std::vector<WriteSegment> address_segments(std::uint32_t flash_address, std::uint32_t file_length)
{
    return {WriteSegment{0, flash_address, file_length, false}};
}

std::vector<WriteSegment> firmware_segments(const fwsig &sig)
{
    std::vector<WriteSegment> list;
    for (int i = 0; i < 2; ++i) {
        const fwsig::Segment s = sig.segment(i);
        list.push_back(WriteSegment{s.file_offset, s.flash_address, s.length, true});
    }
    return list;
}

std::vector<WriteSegment> led_segments(const ledheader64 &header)
{
    const std::uint64_t length = header.image_length();
    // A length that does not fit 32 bits is cut to a value check_segments refuses.
    const auto clipped = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, 0xFFFFFFFFu));
    return {WriteSegment{0, header.flash_address(), clipped, true}};
}

std::vector<WritePiece> plan_pieces(const std::vector<WriteSegment> &segments, std::uint32_t piece_size)
{
    std::vector<WritePiece> pieces;
    // With a size of 0 the unit would stay 1 and every byte become a piece; the plan is empty
    // instead.
    if (piece_size == 0)
        return pieces;
    // The largest power of two that fits a piece: no piece crosses one of its
    // multiples, so that with 64 KiB pieces each piece lies in one erase block.
    std::uint64_t unit = 1;
    while (unit * 2 <= piece_size)
        unit *= 2;
    for (const WriteSegment &s : segments) {
        std::vector<WritePiece> list;
        const std::uint64_t end = std::uint64_t(s.flash_address) + s.length;
        for (std::uint64_t at = s.flash_address; at < end;) {
            // The next multiple of unit above at, or the segment's end if nearer. With unit
            // 0x10000, address 0x1F000 and length 0x12000 give pieces of 0x1000, 0x10000 and
            // 0x1000.
            const std::uint64_t next = std::min(end, (at / unit + 1) * unit);
            list.push_back(WritePiece{static_cast<std::uint32_t>(s.file_offset + (at - s.flash_address)),
                                      static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(next - at)});
            at = next;
        }
        // Only this segment's pieces are reversed: segments keep their list order, and the piece
        // at the segment's start goes last.
        if (s.backward)
            std::reverse(list.begin(), list.end());
        pieces.insert(pieces.end(), list.begin(), list.end());
    }
    return pieces;
}

void check_segments(const std::vector<WriteSegment> &segments, std::uint64_t file_size,
                    std::uint64_t flash_limit)
{
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const WriteSegment &s = segments[i];
        total += s.length;
        if (s.length == 0)
            continue;
        // The sum is made in 64 bits: in 32, offset 0xFFFFFFFF plus length 2 would wrap to 1 and
        // pass.
        if (std::uint64_t(s.file_offset) + s.length > file_size)
            throw format_runtime_error(
                "Segment %zu runs past the end of the file. (offset = 0x%x, len = 0x%x, file size = 0x%llx)",
                i, s.file_offset, s.length, static_cast<unsigned long long>(file_size));
        if (std::uint64_t(s.flash_address) + s.length > flash_limit)
            throw format_runtime_error(
                "Segment %zu runs past the end of the flash. (addr = 0x%x, len = 0x%x, flash size = 0x%llx)",
                i, s.flash_address, s.length, static_cast<unsigned long long>(flash_limit));
    }
    if (total == 0)
        throw std::runtime_error("Nothing to write: every segment is empty.");
}
