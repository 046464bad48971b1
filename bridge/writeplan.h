// Which file bytes go where in flash, and in what order, for the three ways
// of writing a file. Pure functions: the programming itself is SptiUpdate_p's.
#pragma once

#include "bridge/fwimage.h"

#include <cstdint>
#include <vector>

struct WriteSegment {
    std::uint32_t file_offset;
    std::uint32_t flash_address;
    std::uint32_t length;
    bool backward; // last piece first
};

struct WritePiece {
    std::uint32_t file_offset;
    std::uint32_t flash_address;
    std::uint32_t length;
};

// One forward segment: the whole file at the given flash address.
std::vector<WriteSegment> address_segments(std::uint32_t flash_address, std::uint32_t file_length);
// Segment 0 then segment 1 of the signature block, each backward.
std::vector<WriteSegment> firmware_segments(const fwsig &sig);
// The LED image from file offset 0, length A + length B, backward.
std::vector<WriteSegment> led_segments(const ledheader64 &header);

// The pieces in the order they are written: segments in list order, each cut
// at the multiples (in flash) of the largest power of two not above
// piece_size, so that no piece crosses one and with 64 KiB pieces each lies in
// one erase block; a segment's pieces go forward from its start or backward
// from its end. Segments of length 0 give no piece.
std::vector<WritePiece> plan_pieces(const std::vector<WriteSegment> &segments, std::uint32_t piece_size);

// Throws std::runtime_error naming the first segment that reads past the end
// of the file or writes at or past flash_limit, or when there is nothing to
// write. The limit is the caller's: the size of the part when it is known,
// else the span of flash the device window can address.
void check_segments(const std::vector<WriteSegment> &segments, std::uint64_t file_size,
                    std::uint64_t flash_limit);
