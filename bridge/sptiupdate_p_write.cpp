// SptiUpdate_p: writing files into the bridge's flash with read-back.
#include "bridge/sptiupdate_p.h"

#include "bridge/fwimage.h"
#include "bridge/icseries.h"
#include "common/fileio.h"
#include "common/log.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>

// Refuses a firmware file that does not match the connected controller, by throwing, so it has to
// run inside the caller's try block and before the first write command. It returns nothing when
// the image fits.
void SptiUpdate_p::check_image_fits_device(dHandle &h, const std::string &path)
{
    ICSeries series;
    const int rc = get_icnode(h, &series);
    // Only -1, a failed register read, stops here. With -2 no model matched and the series is
    // empty, so bin_fits_series makes the decision with that empty series.
    if (rc == -1)
        throw format_runtime_error("Get icseries fail. %d", rc);
    if (!fwimage::bin_fits_series(path, series)) {
        // The header is read again only to fill the message. Just the first kIdSize bytes are
        // fetched, and the chip id and magic are taken from them.
        fwsig sig;
        fwimage::get_header_from_bin(path, sig.bytes.data(), fwsig::kIdSize);
        throw format_runtime_error(
            "Image is not for this controller. (bin chip id = %u, magic = 0x%08x, model = %s)",
            unsigned(sig.chip_id()), sig.magic(), series.model_name().c_str());
    }
}

// Writes a whole file as it stands to a flash address given by the caller. Neither a header nor
// the controller model is checked here, so the caller answers for the content and the address.
// Exceptions end here: the result is 0, or -1 after logging.
int SptiUpdate_p::write_bin(dHandle &h, const std::string &path, std::uint32_t flashAddress,
                            const Progress &progress)
{
    try {
        const std::uint32_t size = get_file_size(path);
        // get_file_size reports failure as 0xFFFFFFFF. Without this test that value would be taken
        // as a length of nearly 4 GiB when the segments are built.
        if (size == 0xFFFFFFFF)
            throw format_runtime_error("Unable to open binfile for read. bin = %s", path.c_str());
        return write_segments(h, path, address_segments(flashAddress, size), size, progress);
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::write_bin", "Fail. %s", e.what());
        return -1;
    }
}

// Writes a firmware image in the segments that its own signature header describes. The order
// matters: the header is read with fw_checkCRC32 passed in as the check, then the controller is
// matched, and only then does write_segments send data. A failure in the first two steps leaves
// the flash as it was.
int SptiUpdate_p::write_fw_bin(dHandle &h, const std::string &path, const Progress &progress)
{
    try {
        fwsig sig;
        const int rc = get_header_from_bin(path, sig.bytes.data(), fwsig::kSize,
                                           [this](const std::string &p) { return fw_checkCRC32(p); });
        if (rc != 0)
            throw format_runtime_error("Get fwsig fail. %d", rc);
        check_image_fits_device(h, path);
        return write_segments(h, path, firmware_segments(sig), get_file_size(path), progress);
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::write_bin", "Fail. %s", e.what());
        return -1;
    }
}

// Writes an LED image whose header gives the segment layout. The controller model is not compared
// here, so the magic number is what tells an LED image from another file.
int SptiUpdate_p::write_led_bin(dHandle &h, const std::string &path, const Progress &progress)
{
    try {
        ledheader64 header;
        const int rc = get_header_from_bin(path, header.bytes.data(), ledheader64::kSize);
        if (rc != 0)
            throw format_runtime_error("Get ledheader64 fail. %d", rc);
        // This must come before led_segments, which would otherwise take addresses and lengths
        // from the bytes of an unrelated file.
        if (header.magic() != ledheader64::kMagic)
            throw format_runtime_error("Not an LED image: magic 0x%08x, expected 0x%08x.", header.magic(),
                                       ledheader64::kMagic);
        return write_segments(h, path, led_segments(header), get_file_size(path), progress);
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::write_bin", "Fail. %s", e.what());
        return -1;
    }
}

// Throws on failure; the callers log.
int SptiUpdate_p::write_segments(dHandle &h, const std::string &path,
                                 const std::vector<WriteSegment> &segments, std::uint64_t fileSize,
                                 const Progress &progress)
{
    // Everything that can be known before the first command is checked first,
    // so that bad input writes nothing.
    check_segments(segments, fileSize, kFlashWindowSpan);

    // The result can be ignored because a failed query leaves a size of 4096, which only makes the
    // pieces smaller.
    std::uint32_t pieceSize = 0;
    get_fw_max_bufSize(h, &pieceSize); // clamped to 4096..65536 whatever the result
    // One buffer serves all pieces, so plan_pieces must keep each length at or below pieceSize.
    std::vector<std::uint8_t> piece(pieceSize);

    std::ifstream file(fileio::path(path), std::ios::binary);
    if (!file.is_open())
        throw format_runtime_error("Unable to open binfile for read. bin = %s", path.c_str());

    // Pieces are written and verified one after another. A failure throws at once, and the pieces
    // before it stay in flash, so the target can be left partly updated.
    for (const WritePiece &w : plan_pieces(segments, pieceSize)) {
        // Each piece carries its own file offset, so segments need not follow one another in the
        // file.
        file.seekg(static_cast<std::streamoff>(w.file_offset));
        file.read(reinterpret_cast<char *>(piece.data()), w.length);
        // A file that became shorter after its size was taken ends up here, before stale buffer
        // bytes could be written.
        if (!file || static_cast<std::uint32_t>(file.gcount()) != w.length)
            throw format_runtime_error("binfile read error. %s", path.c_str());
        MP_LOG(LogLevel::Debug, "SptiUpdate_p::write_bin",
               "Write addr = 0x %08x, len = 0x %x  (maxbuf = 0x %x)", w.flash_address, w.length, pieceSize);
        if (write_piece(h, w, piece.data(), pieceSize) != 0)
            throw std::runtime_error("Exceed write retry times.");
        // The callback gets the bytes of this piece, not a running total, and only after the piece
        // compared equal.
        if (progress)
            progress(static_cast<int>(w.length));
    }
    return 0;
}

int SptiUpdate_p::write_piece(dHandle &h, const WritePiece &w, const std::uint8_t *data,
                              std::uint32_t pieceSize)
{
    // A piece that fills more than half of a 64 KiB erase block is written as
    // the whole block when the rest of the block reads erased: the bridge then
    // erases the block at once rather than sector by sector. The rest goes
    // back as the erased bytes it holds (a cut leaves them erased too) and is
    // read back with the piece.
    constexpr std::uint32_t kBlock = 65536;
    // For address 0x12000 and length 0xC000, block is 0x10000, head is 0x2000 and tail becomes
    // 0xE000, so 0x2000 bytes on either side must read as 0xFF.
    const std::uint32_t block = w.flash_address / kBlock * kBlock;
    const std::uint32_t head = w.flash_address - block;
    if (pieceSize >= kBlock && w.length > kBlock / 2 && w.length < kBlock && head + w.length <= kBlock) {
        std::vector<std::uint8_t> whole(kBlock);
        const std::uint32_t tail = head + w.length;
        // The order of the terms matters: whole starts as zeros, and the two all_of tests only run
        // once the reads have filled the head and tail. A failed read is not an error here; it
        // just selects the plain write below.
        const bool erased =
            (head == 0 || read_mem(h, block | kFlashWindow, whole.data(), head) == 0) &&
            (tail == kBlock ||
             read_mem(h, (block + tail) | kFlashWindow, whole.data() + tail, kBlock - tail) == 0) &&
            std::all_of(whole.begin(), whole.begin() + head, [](std::uint8_t b) { return b == 0xFF; }) &&
            std::all_of(whole.begin() + tail, whole.end(), [](std::uint8_t b) { return b == 0xFF; });
        if (erased) {
            std::memcpy(whole.data() + head, data, w.length);
            return update_write_ex(h, block, whole.data(), kBlock, pieceSize, kWriteAttempts);
        }
    }
    return update_write_ex(h, w.flash_address, data, w.length, pieceSize, kWriteAttempts);
}

// Writes one range, reads it back and compares, repeating only when the data differs. Transport
// errors return at once without another attempt. The flash address comes without the window bits,
// which are added here for both the write and the read.
int SptiUpdate_p::update_write_ex(dHandle &h, std::uint32_t flashAddress, const std::uint8_t *buffer,
                                  std::uint32_t length, std::uint32_t pieceSize, int attempts)
{
    const std::uint32_t address = flashAddress | kFlashWindow;
    std::vector<std::uint8_t> readback(length);
    for (int attempt = 0;; ++attempt) {
        int rc = write_mem(h, address, buffer, length, pieceSize);
        if (rc != 0) {
            MP_LOG(LogLevel::Critical, "SptiUpdate_p::update_write_ex", "Write flash page error(%d)!", rc);
            return rc;
        }
        rc = read_mem(h, address, readback.data(), length);
        if (rc != 0) {
            MP_LOG(LogLevel::Critical, "SptiUpdate_p::update_write_ex", "Readback flash page error(%d)!", rc);
            return rc;
        }
        const int cmp = std::memcmp(buffer, readback.data(), length);
        if (cmp == 0)
            return 0;
        MP_LOG(LogLevel::Critical, "SptiUpdate_p::update_write_ex", "Compare fail. Retry: %d, addr = 0x %08x",
               attempt, address);
        // With attempts = 3 the writes are attempts 0, 1 and 2, and the third mismatch returns.
        // The sign of memcmp is reduced to -1 or 1, so the result is nonzero like the other
        // failures.
        if (attempt + 1 >= attempts)
            return cmp < 0 ? -1 : 1;
    }
}
