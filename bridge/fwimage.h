// Firmware and LED image files: the two headers, the CRC check and the small
// queries built on them. Nothing here touches a device.
//
// A firmware image starts with the 2048-byte signature block (fwsig); the rest
// of the file is payload, placed in flash by the block's two segments. The
// same 2048 bytes are what the bridge keeps in its flash signature sector to
// decide what to boot. An LED image starts with a 64-byte header.
//
// Every reader reports a failure through the log and returns -1 (or false);
// none throws to its caller.
#pragma once

#include "bridge/bridgetypes.h"
#include "bridge/icseries.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// Boot kinds, numbered as the bridge's boot states.
enum FwBootKind : int {
    kBootKindNone = 0,
    kBootKindRom = 1,
    kBootKindFlash = 2,
    kBootKindGolden = 3,
};

struct fwsig {
    static constexpr std::size_t kSize = 2048;
    static constexpr std::size_t kFieldsSize = 96; // the interpreted fields
    static constexpr std::size_t kIdSize = 16;     // magic, kind and chip id
    static constexpr std::size_t kVersionOffset = 76;
    static constexpr std::size_t kVersionSize = 20;

    static constexpr std::uint32_t kMagicFirmware = 0x97463136; // normal, or golden by kind
    static constexpr std::uint32_t kMagicGolden = 0x79817981;
    static constexpr std::uint32_t kMagicRom = 0x52417643; // ROM marker, never in a file

    struct Segment {
        std::uint32_t file_offset;
        std::uint32_t flash_address;
        std::uint32_t length;
    };
    // Major, minor, patch, reserved, build date (YYYYMMDD as a decimal number).
    using Version = FW_VERSION;

    std::array<std::uint8_t, kSize> bytes{};

    std::uint32_t magic() const { return word(0); }
    std::uint32_t kind() const { return word(4); }
    std::uint8_t chip_id() const { return bytes[8]; }
    std::uint32_t crc32() const { return word(16); }
    std::uint32_t crc_offset() const { return word(20); }
    std::uint32_t crc_length() const { return word(24); }
    Segment segment(int index) const; // 0 or 1
    Version version() const;
    // The boot state this block makes the bridge start in (FwBootKind).
    int boot_kind() const;

    void set_magic(std::uint32_t value) { set_word(0, value); }

    std::uint32_t word(std::size_t offset) const;
    void set_word(std::size_t offset, std::uint32_t value);
};

struct ledheader64 {
    static constexpr std::size_t kSize = 64;
    static constexpr std::uint32_t kMagic = 0x4C454453;

    std::array<std::uint8_t, kSize> bytes{};

    std::uint32_t magic() const { return word(0); }
    std::uint32_t flash_address() const { return word(8); }
    std::uint32_t length_a() const { return word(12); }
    std::uint32_t length_b() const { return word(20); }
    // The image occupies length A + length B bytes from file offset 0; the sum
    // is computed without wrapping.
    std::uint64_t image_length() const { return std::uint64_t(length_a()) + length_b(); }

    std::uint32_t word(std::size_t offset) const;
};

namespace fwimage
{

using CheckFunction = std::function<int(const std::string &path)>;

// Reads the first `length` bytes of the file (2048, 96, 64 or 16: the header
// the caller works with); then, when given, calls the check function with
// the path. Returns 0, or -1 when the file cannot be opened, is shorter than
// `length` or the check returns non-zero.
int get_header_from_bin(const std::string &path, void *buffer, std::size_t length,
                        const CheckFunction &check = {});

// 0 when the CRC-32 stored in the signature block matches the checked region
// of the file, -1 otherwise (the message names the bytes consumed, the
// computed and the stored value). A region that runs past the end of the
// file is checked over the bytes that exist, and so fails.
int fw_checkCRC32(const std::string &path);

// The version record at file offset 76. Returns 0 or -1.
int get_fw_ver_from_bin(const std::string &path, fwsig::Version *version);

// Whether the image fits the controller series: the chip id must match and
// the magic must be the golden one for a golden request, the firmware one
// for a normal request (series 6 and 7 keep their golden image under the
// firmware magic, so a golden request passes any magic there). The empty
// series accepts any image.
bool check_bin_series(const std::string &path, const ICSeries &series, bool golden);

// Whether the image fits the series at all, as a normal or as a golden image.
bool bin_fits_series(const std::string &path, const ICSeries &series);

// (segment 0 flash address + segment 0 length) modulo 2^24, or -1 when the
// header cannot be read.
int get_bin_flash_end(const std::string &path);

// True when the file starts with an LED image header.
bool is_led_bin(const std::string &path);

// The file's size, measured by seeking to its end; 0xFFFFFFFF when the file
// cannot be opened.
std::uint32_t get_file_size(const std::string &path);

} // namespace fwimage
