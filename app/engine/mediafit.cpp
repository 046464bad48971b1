/*
 * Checks by size alone whether a media file can be used.
 */
#include "app/engine/mediafit.h"

bool iso_fits_flash(std::uint32_t isoSize, std::uint32_t address, int flashKB)
{
    if (isoSize == 0xFFFFFFFF || flashKB <= 0)
        return false;
    // Added in 64 bits: in 32 bits, 0xFFFFF000 + 0x2000 would wrap to 0x1000 and pass.
    return std::uint64_t(address) + isoSize <= std::uint64_t(unsigned(flashKB)) * 1024u;
}

bool mbr_image_size_ok(std::uint32_t fileSize)
{
    return fileSize != 0xFFFFFFFF && fileSize <= 0x7FFFFFFF;
}
