/*
 * Reads headers and checked regions of image files and answers questions about them. A query opens
 * the file by path, fills the leading part of a zeroed header object and picks its fields out by
 * byte offset. The helpers in the unnamed namespace throw on failure; the queries that use them
 * log the error and turn it into -1 or false. No state is kept between calls, so a second query
 * reads the file again.
 */
#include "bridge/fwimage.h"

#include "bridge/crc32.h"
#include "bridge/le32.h"
#include "common/fileio.h"
#include "common/log.h"

#include <fstream>
#include <stdexcept>
#include <vector>

namespace
{

std::ifstream open_bin(const std::string &path)
{
    std::ifstream f(fileio::path(path), std::ios::binary);
    if (!f.is_open())
        throw std::runtime_error("Unable to open binfile for read.");
    return f;
}

void read_exact(std::ifstream &f, void *buffer, std::size_t length)
{
    // A short file does not make read() throw by default, so the byte count has to be compared.
    f.read(static_cast<char *>(buffer), static_cast<std::streamsize>(length));
    if (static_cast<std::size_t>(f.gcount()) != length)
        throw std::runtime_error("Read binfile failed.");
}

void read_head(const std::string &path, void *buffer, std::size_t length)
{
    std::ifstream f = open_bin(path);
    read_exact(f, buffer, length);
}

} // namespace

std::uint32_t fwsig::word(std::size_t offset) const
{
    return get_le32(bytes.data() + offset);
}

// Stores the low byte first: 0x79817981 becomes 81 79 81 79. The offset must leave four bytes
// inside the block.
void fwsig::set_word(std::size_t offset, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

fwsig::Segment fwsig::segment(int index) const
{
    // The two 12-byte records lie back to back, at 28 to 39 and 40 to 51. Any index other than 0
    // selects the second.
    const std::size_t base = index == 0 ? 28 : 40;
    return Segment{word(base), word(base + 4), word(base + 8)};
}

fwsig::Version fwsig::version() const
{
    Version v;
    v.major = word(kVersionOffset);
    v.minor = word(kVersionOffset + 4);
    v.patch = word(kVersionOffset + 8);
    v.reserved = word(kVersionOffset + 12);
    v.build_date = word(kVersionOffset + 16);
    return v;
}

int fwsig::boot_kind() const
{
    switch (magic()) {
    case kMagicRom:
        return kBootKindRom;
    case kMagicGolden:
        return kBootKindGolden;
    case kMagicFirmware:
        // Under the firmware magic the kind decides: 0 and 1 boot from flash, 2 and above count as
        // golden.
        return kind() > 1 ? kBootKindGolden : kBootKindFlash;
    default:
        return kBootKindNone;
    }
}

std::uint32_t ledheader64::word(std::size_t offset) const
{
    return get_le32(bytes.data() + offset);
}

namespace fwimage
{

int get_header_from_bin(const std::string &path, void *buffer, std::size_t length, const CheckFunction &check)
{
    try {
        read_head(path, buffer, length);
        // The check runs after the buffer is filled, so a refused file still leaves its header
        // there. A standard exception thrown by the check also ends as -1.
        if (check && check(path) != 0)
            throw std::runtime_error("Opt func return failed.");
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::get_header_from_bin", "%s", e.what());
        return -1;
    }
    return 0;
}

int fw_checkCRC32(const std::string &path)
{
    try {
        std::ifstream f = open_bin(path);
        fwsig sig;
        read_exact(f, sig.bytes.data(), fwsig::kFieldsSize);

        const std::uint32_t total = sig.crc_length();
        std::uint32_t remaining = total;
        std::uint32_t crc = 0;
        std::vector<char> piece(4096);
        f.seekg(static_cast<std::streamoff>(sig.crc_offset()));
        // A region of 10000 bytes is read as 4096, 4096 and 1808. A length of 0 skips the loop and
        // leaves the CRC at 0, which passes only if the stored value is 0 too.
        while (remaining > 0 && f) {
            const std::uint32_t want = remaining < piece.size() ? remaining : std::uint32_t(piece.size());
            f.read(piece.data(), want);
            const auto got = static_cast<std::uint32_t>(f.gcount());
            crc = crc32_continue(crc, piece.data(), got);
            // Counts only bytes that were really read, so a nonzero rest after the loop means the
            // file ended early.
            remaining -= got;
            if (got < want)
                break;
        }
        // A region that runs past the end of the file is refused even when
        // the bytes that exist happen to carry the stored value.
        if (remaining != 0)
            MP_LOG(LogLevel::Critical, "SptiUpdate_p::fw_checkCRC32",
                   "CRC region runs past the end of the file. (offset = %u, len = %u)", sig.crc_offset(),
                   total);
        if (crc != sig.crc32() || remaining != 0)
            throw format_runtime_error(
                "CRC Error: when reading %u. CRC Error: chkCRCval = %u. CRC Error: fwsig.CRC32 = %u",
                total - remaining, crc, sig.crc32());
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::fw_checkCRC32", "%s", e.what());
        return -1;
    }
    return 0;
}

int get_fw_ver_from_bin(const std::string &path, fwsig::Version *version)
{
    try {
        std::ifstream f = open_bin(path);
        f.seekg(static_cast<std::streamoff>(fwsig::kVersionOffset));
        fwsig sig;
        // The record goes to its usual offset inside the block, because version() looks for it
        // there. The caller's version is written only after a complete read.
        read_exact(f, sig.bytes.data() + fwsig::kVersionOffset, fwsig::kVersionSize);
        *version = sig.version();
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::get_fw_ver_from_bin", "%s", e.what());
        return -1;
    }
    return 0;
}

bool check_bin_series(const std::string &path, const ICSeries &series, bool golden)
{
    if (series.is_empty())
        return true;
    fwsig sig;
    if (get_header_from_bin(path, sig.bytes.data(), fwsig::kIdSize) != 0)
        return false;
    const bool golden_under_firmware_magic = series.series_code() == 6 || series.series_code() == 7;
    bool magic_ok = golden ? sig.magic() == fwsig::kMagicGolden : sig.magic() == fwsig::kMagicFirmware;
    if (golden && golden_under_firmware_magic)
        magic_ok = true;
    try {
        // A wrong magic ends the test before the lookup, so the exception for a series without a
        // chip id arises only when the magic fits.
        return magic_ok && sig.chip_id() == series.property(ICSeries::kChipId);
    } catch (const std::out_of_range &) {
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::check_bin_series", "Series %u has no chip id.",
               unsigned(series.series_code()));
        return false;
    }
}

bool bin_fits_series(const std::string &path, const ICSeries &series)
{
    // The file is read a second time only when the normal check fails. For series 6 and 7 the
    // golden check leaves the chip id as the sole criterion.
    return check_bin_series(path, series, false) || check_bin_series(path, series, true);
}

int get_bin_flash_end(const std::string &path)
{
    fwsig sig;
    if (get_header_from_bin(path, sig.bytes.data(), fwsig::kFieldsSize) != 0)
        return -1;
    const fwsig::Segment s = sig.segment(0);
    // The mask keeps the result within 0 to 0xFFFFFF, so it cannot be mistaken for -1. Address
    // 0xFFF000 with length 0x2000 gives 0x1000.
    return static_cast<int>((s.flash_address + s.length) & 0xFFFFFF);
}

bool is_led_bin(const std::string &path)
{
    ledheader64 h;
    return get_header_from_bin(path, h.bytes.data(), ledheader64::kSize) == 0 &&
           h.magic() == ledheader64::kMagic;
}

std::uint32_t get_file_size(const std::string &path)
{
    std::ifstream f(fileio::path(path), std::ios::binary | std::ios::ate);
    if (!f.is_open())
        return 0xFFFFFFFF;
    const std::streamoff size = f.tellg();
    // Covers a failed tellg(), which gives -1, as well as sizes that 32 bits cannot hold.
    if (size < 0 || size > std::streamoff(0xFFFFFFFF))
        return 0xFFFFFFFF;
    return static_cast<std::uint32_t>(size);
}

} // namespace fwimage
