// Formats a disk image file as the station formats a disk: clean it, write a
// partition table of a style with one primary partition over the disk,
// quick-format that partition and label it, then read the result back.
//
// Runs the real tools without root and without loop devices: sfdisk works on
// the image file itself; the file system is made in a temporary file of the
// partition's size next to the image and copied into the partition's byte
// range; blkid reads the image back.
#pragma once

#include "platform/sim/volumeprobe.h"

#include <cstdint>
#include <string>

namespace sim
{

struct ImageFormat {
    std::string style;      // "GPT" or "MBR" (any case)
    std::string fileSystem; // "exFAT" or "NTFS" (any case)
    std::string label;      // UTF-8; empty for none
};

// Checks a request against the image before anything is written: a known
// style and file system, MBR only up to 2 TiB, and a label the file system
// holds (exFAT 11, NTFS 128 UTF-16 units, valid UTF-8, no control
// characters). Empty when the request is fine, else the reason.
std::string check_image_format(const ImageFormat &format, std::uint64_t imageSize);

// Formats the image. 0 on success, with what was read back in *volume; -2
// when the request is refused, a tool fails or the read-back differs.
// `output` receives each tool's command line and output.
int format_image(const std::string &imagePath, const ImageFormat &format, ImageVolume *volume,
                 std::string *output);

} // namespace sim
