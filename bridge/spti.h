// The SCSI pass-through transport: every command to a bridge goes through
// scsi_pass_through on an open device handle.
//
// Data of fewer than 4096 bytes travels through the fixed buffer of a request
// block built here (the buffered form); 4096 bytes and more go straight from
// the caller's buffer (the direct form) when its address meets the adapter's
// alignment, else through an aligned temporary buffer. The adapter's needs
// are asked once per handle and cached in the handle.
#pragma once

#include <cstddef>
#include <cstdint>

class dHandle;

// Byte 0 is the CDB length (6 to 16), then up to 16 CDB bytes. Build it
// zero-filled on the stack.
struct ScsiCdb {
    std::uint8_t bytes[17] = {};
};

constexpr std::uint32_t kSenseBytes = 32;
// Data lengths from this size on use the direct form.
constexpr std::uint32_t kDirectThreshold = 4096;
// Size of the standard INQUIRY data read by InquiryProperty.
constexpr std::uint32_t kInquiryLength = 36;

// Sends one command. Returns 0, the SCSI status byte when the device ended
// the command with a non-good status, a system error code when the request
// itself failed, or -1 for an adapter that takes storage request blocks only
// (or a request this layer cannot build). A vendor read (0xE2, 0xE4) that
// the device answers with good status but fewer bytes than its length gives
// platform::kErrorShortTransfer. With ignoreErrors the result is 0
// whatever happened; the sense bytes are copied to `sense` (32 bytes, may be
// null) in every case.
int scsi_pass_through(dHandle &handle, const ScsiCdb &cdb, void *data, std::uint32_t length,
                      std::uint8_t direction, std::uint32_t timeout, bool ignoreErrors, std::uint8_t *sense);

// Standard INQUIRY of 36 bytes into `buffer`.
int InquiryProperty(dHandle &handle, std::uint8_t *buffer, std::uint32_t timeout);

// The adapter's buffer alignment in bytes and its request-block type, asked
// once per handle.
int QueryPropertyForDevice(dHandle &handle, std::uint32_t *alignment, std::uint8_t *srbType);

namespace spti
{

// Text of a SCSI status byte ("Unhandled error." for a status not in the table).
const char *status_text(std::uint8_t status);

// Alignment in bytes for an adapter's alignment mask (0, 1, 3, 7). Throws
// std::out_of_range for any other mask.
std::uint32_t alignment_from_mask(std::uint32_t mask);

// The sense dump line: "Sense Info: " then "%02X " per byte, then "\n".
void format_sense_dump(const std::uint8_t *sense, char *out, std::size_t outSize);

// Data bytes the transport moved to or from devices and data bytes it copied
// between buffers on the way (both directions, every attempt), counted over
// the whole process. copied / moved is the number of copies per byte.
struct CopyStats {
    std::uint64_t bytesMoved = 0;
    std::uint64_t bytesCopied = 0;
};
CopyStats copy_stats();
void reset_copy_stats();

} // namespace spti
