// Whether an ISO image or a disk image may go to the device at all, from its
// size as get_file_size reads it (0xFFFFFFFF for a file that cannot be read
// or is too large to say).
#pragma once

#include <cstdint>

// An ISO image written into the SPI flash from `address` (the CD-ROM
// configuration value) must end inside the part: `flashKB` KiB, 0 when the
// part is unknown. A larger part does not save an image that starts too late.
bool iso_fits_flash(std::uint32_t isoSize, std::uint32_t address, int flashKB);

// A disk image for the shadow MBR: a readable file of at most 2^31 - 1 bytes
// (the drive's own table size is checked by the drive's reply).
bool mbr_image_size_ok(std::uint32_t fileSize);
