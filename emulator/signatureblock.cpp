/*
 * Reads a firmware image's signature block, decides whether the image it describes would boot from
 * flash, and copies an image's segments into flash. Placing and booting are separate steps:
 * placing writes segment data only and does not look at magic, chip or CRC, while the boot check
 * rebuilds the checked region from flash and compares its CRC-32. Both reject segments that run
 * outside the flash before touching their data.
 */
#include "emulator/signatureblock.h"

#include "emulator/bytes.h"
#include "emulator/crc32.h"
#include "emulator/flashmemory.h"

#include <algorithm>

namespace emu
{

SignatureBlock SignatureBlock::parse(const std::uint8_t *block)
{
    SignatureBlock s;
    s.magic = le32(block);
    s.kind = le32(block + 4);
    s.chip_id = block[8];
    s.crc = le32(block + 16);
    s.crc_offset = le32(block + 20);
    s.crc_length = le32(block + 24);
    // Two 12-byte entries, at bytes 28 and 40.
    for (int i = 0; i < 2; ++i) {
        const std::uint8_t *p = block + 28 + 12 * i;
        s.segments[std::size_t(i)] = ImageSegment{le32(p), le32(p + 4), le32(p + 8)};
    }
    std::copy(block + 76, block + 96, s.version.begin());
    return s;
}

std::optional<BootMode> SignatureBlock::boot_kind() const
{
    switch (magic) {
    case kMagicRom:
        return BootMode::Rom;
    case kMagicGolden:
        return BootMode::Golden;
    // kind splits this magic: 0 and 1 are normal firmware, 2 and up golden.
    case kMagicFirmware:
        return kind > 1 ? BootMode::Golden : BootMode::Normal;
    default:
        return std::nullopt;
    }
}

namespace
{

constexpr std::uint64_t kRunLimit = 64 * 1024;

bool segment_fits(const ImageSegment &seg, const FlashMemory &flash)
{
    // A zero-length segment is an unused slot, so its address is not checked.
    return seg.length == 0 || flash.contains(flash_offset_of(seg.flash_address), seg.length);
}

} // namespace

bool image_boots(const std::uint8_t *block, const FlashMemory &flash, std::uint8_t chip_id)
{
    const SignatureBlock sig = SignatureBlock::parse(block);
    const auto kind = sig.boot_kind();
    if (!kind || *kind == BootMode::Rom || sig.chip_id != chip_id)
        return false;
    for (const auto &seg : sig.segments)
        if (!segment_fits(seg, flash))
            return false;
    // The checked region is part of an image that the flash holds: a longer
    // one is a corrupt block, and the boot code would not walk 4 GiB for it.
    if (sig.crc_length > flash.capacity())
        return false;

    std::uint32_t crc = 0;
    std::uint64_t pos = sig.crc_offset;
    // Positions are 64-bit because offset plus length can pass 4 GiB.
    const std::uint64_t end = std::uint64_t(sig.crc_offset) + sig.crc_length;
    std::vector<std::uint8_t> run;
    while (pos < end) {
        // The longest run from pos that comes from one place.
        const ImageSegment *from = nullptr;
        std::uint64_t run_end = end;
        for (const auto &seg : sig.segments) {
            if (seg.length == 0)
                continue;
            const std::uint64_t s0 = seg.file_offset, s1 = s0 + seg.length;
            // The first segment that covers pos wins, and a segment starting later cuts the run
            // short so that its source is chosen afresh. With one segment at file offset 2048,
            // length 8000, and a checked region of 0..10048, bytes 0..2048 come from the block and
            // 2048..10048 from flash.
            if (pos >= s0 && pos < s1 && !from) {
                from = &seg;
                run_end = std::min(run_end, s1);
            } else if (s0 > pos) {
                run_end = std::min(run_end, s0);
            }
        }
        if (!from && pos < SignatureBlock::kSize)
            run_end = std::min<std::uint64_t>(run_end, SignatureBlock::kSize);
        run_end = std::min(run_end, pos + kRunLimit); // the buffer stays small whatever the block says
        // 0xFF is what erased flash reads as; it stays in place where neither a segment nor the
        // block supplies the bytes.
        run.assign(std::size_t(run_end - pos), 0xFF);
        if (from) {
            flash.read(flash_offset_of(from->flash_address) + std::uint32_t(pos - from->file_offset),
                       run.data(), std::uint32_t(run.size()));
        } else if (pos < SignatureBlock::kSize) {
            std::copy(block + pos, block + run_end, run.begin());
        }
        crc = crc32_update(crc, run.data(), run.size());
        pos = run_end;
    }
    return crc == sig.crc;
}

bool place_image(const std::vector<std::uint8_t> &image, FlashMemory &flash)
{
    if (image.size() < SignatureBlock::kSize)
        return false;
    const SignatureBlock sig = SignatureBlock::parse(image.data());
    // Every segment is checked before the first copy, so a false return leaves the flash
    // unchanged.
    for (const auto &seg : sig.segments) {
        if (seg.length == 0)
            continue;
        if (std::uint64_t(seg.file_offset) + seg.length > image.size() || !segment_fits(seg, flash))
            return false;
    }
    for (const auto &seg : sig.segments) {
        if (seg.length == 0)
            continue;
        const std::uint32_t at = flash_offset_of(seg.flash_address);
        std::copy(image.begin() + seg.file_offset, image.begin() + seg.file_offset + seg.length,
                  flash.bytes().begin() + at);
    }
    return true;
}

} // namespace emu
