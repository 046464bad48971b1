/*
 * Sends SCSI commands to a device through the platform's pass-through call and reduces the outcome
 * to one integer. scsi_pass_through first asks QueryPropertyForDevice for the buffer alignment,
 * which is cached in the handle after the first query. Transfers shorter than kDirectThreshold
 * travel inside the request block, longer ones by address, with an aligned copy if the caller's
 * buffer needs it. fill_header and send_block serve both forms, and one shared piece of code then
 * judges system error, status and short reads. Two process-wide counters record the bytes
 * requested and the bytes copied on the way.
 */
#include "bridge/spti.h"

#include "bridge/dhandle.h"
#include "bridge/dhandle_p.h"
#include "bridge/wipe.h"
#include "common/log.h"
#include "platform/platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>

namespace
{

// The fixed part of both request blocks, as the station's original system
// lays out its pass-through request.
struct RequestHeader {
    std::uint16_t length;
    std::uint8_t scsiStatus; // written back after the command
    std::uint8_t pathId;
    std::uint8_t targetId;
    std::uint8_t lun;
    std::uint8_t cdbLength;
    std::uint8_t senseInfoLength;
    std::uint8_t dataIn;
    // Fills offsets 9 to 11, so that dataTransferLength starts at 12 as asserted below.
    std::uint8_t reserved[3];
    std::uint32_t dataTransferLength;
    std::uint32_t timeOutValue;
    // Buffered form: offset of the data buffer in the block. Direct form: the
    // buffer's address; a 64-bit address does not fit, so it travels beside
    // the block (DirectBlock::data).
    std::uint32_t dataBuffer;
    std::uint32_t senseInfoOffset;
    std::uint8_t cdb[16];
};
static_assert(sizeof(RequestHeader) == 44, "request header layout");
static_assert(offsetof(RequestHeader, dataTransferLength) == 12, "request header layout");
static_assert(offsetof(RequestHeader, dataBuffer) == 20, "request header layout");
static_assert(offsetof(RequestHeader, cdb) == 28, "request header layout");

// 44 bytes of header plus 4 of padding give 48; the sense bytes reach up to 80, where the data
// starts in both blocks. Code that changes a field has to keep these constants and the assertions
// in step.
constexpr std::uint32_t kSenseOffset = 48;
constexpr std::uint32_t kBufferOffset = 80;

// The data lies in the block itself, so only a length below kDirectThreshold may use this form.
struct BufferedBlock {
    RequestHeader header;
    std::uint32_t padding;
    std::uint8_t sense[kSenseBytes];
    std::uint8_t data[kDirectThreshold];
};
static_assert(sizeof(BufferedBlock) == 4176, "buffered block layout");
static_assert(offsetof(BufferedBlock, sense) == kSenseOffset, "buffered block layout");
static_assert(offsetof(BufferedBlock, data) == kBufferOffset, "buffered block layout");

struct DirectBlock {
    RequestHeader header;
    std::uint32_t padding;
    std::uint8_t sense[kSenseBytes];
    void *data;
};
static_assert(offsetof(DirectBlock, sense) == kSenseOffset, "direct block layout");
static_assert(offsetof(DirectBlock, data) == 80, "direct block layout");

// Plain totals that order no other memory access, hence the relaxed operations throughout.
std::atomic<std::uint64_t> g_moved{0};
std::atomic<std::uint64_t> g_copied{0};

// Copies of transfer data go through here so that they are counted; a bare memcpy would make the
// statistics too low.
void copy_data(void *to, const void *from, std::uint32_t length)
{
    std::memcpy(to, from, length);
    g_copied.fetch_add(length, std::memory_order_relaxed);
}

void fill_header(RequestHeader *h, const ScsiCdb &cdb, std::uint32_t length, std::uint8_t direction,
                 std::uint32_t timeout, std::uint32_t dataBuffer)
{
    *h = RequestHeader{};
    h->length = sizeof(RequestHeader);
    h->targetId = 1;
    h->cdbLength = cdb.bytes[0];
    h->senseInfoLength = kSenseBytes;
    h->dataIn = direction;
    h->dataTransferLength = length;
    h->timeOutValue = timeout;
    h->dataBuffer = dataBuffer;
    h->senseInfoOffset = kSenseOffset;
    // Byte 0 of a ScsiCdb is the command length and the command starts at byte 1. The length must
    // have been checked before, since more than 16 would run past h->cdb.
    std::memcpy(h->cdb, cdb.bytes + 1, cdb.bytes[0]);
}

// Hands one block to the system; the status byte and the sense bytes come
// back into the block as the system would write them, the bytes not moved
// into *residual. Returns the system error.
std::uint32_t send_block(platform::NativeHandle native, RequestHeader *h, std::uint8_t *sense, void *data,
                         bool direct, std::uint32_t *residual)
{
    platform::PassThroughRequest request;
    request.cdb = h->cdb;
    request.cdbLength = h->cdbLength;
    // A command without data passes a null pointer, whatever buffer the caller had.
    request.data = h->dataTransferLength ? data : nullptr;
    request.length = h->dataTransferLength;
    request.direction = h->dataIn;
    request.timeoutSeconds = h->timeOutValue;
    request.direct = direct;
    platform::PassThroughResult result;
    std::uint32_t err = platform::backend().deviceIo().passThrough(native, request, &result);
    // Counts the requested length, also when the call fails, so a retried command counts twice.
    g_moved.fetch_add(h->dataTransferLength, std::memory_order_relaxed);
    h->scsiStatus = result.scsiStatus;
    std::memcpy(sense, result.sense, kSenseBytes);
    *residual = err == 0 ? std::min(result.residual, h->dataTransferLength) : 0;
    // The residual is limited to the transfer length, so the caller's length - residual cannot
    // wrap; after a system error it is 0.
    return err;
}

// The vendor reads carry their length in the command and the device answers
// exactly that many bytes: fewer is a fault, never a shorter answer.
bool fixed_length_read(const ScsiCdb &cdb, std::uint8_t direction)
{
    // bytes[1] is the operation code, as byte 0 holds the length.
    return direction == platform::kDataIn && (cdb.bytes[1] == 0xE2 || cdb.bytes[1] == 0xE4);
}

// Data buffers may carry secrets (the Opal requests carry the drive's MSID):
// what the transport copied is wiped before the memory is given up.
struct AlignedDelete {
    // Must be the alignment the memory was allocated with, as the aligned operator delete requires
    // the same value.
    std::size_t alignment;
    std::size_t length;
    void operator()(std::uint8_t *p) const
    {
        // Has to come before the delete, as the memory may not be touched afterwards.
        secure_wipe(p, length);
        ::operator delete(p, std::align_val_t(alignment));
    }
};

// Wipes the used part of a request block's data buffer when the block goes
// out of scope, whichever way the call leaves.
struct WipeOnExit {
    void *p;
    std::size_t n;
    ~WipeOnExit() { secure_wipe(p, n); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t, AlignedDelete>;

// Tells whether an error deserves the one retry. A general failure does in any direction, an I/O
// error only for data out under 8 bytes: a 4-byte write is sent again, an 8-byte write is not.
bool transient(std::uint32_t err, std::uint8_t direction, std::uint32_t length)
{
    if (err == platform::kErrorGenFailure)
        return true;
    return err == platform::kErrorIoDevice && direction == platform::kDataOut && length < 8;
}

} // namespace

namespace spti
{

const char *status_text(std::uint8_t status)
{
    static const std::map<std::uint8_t, const char *> texts = {
        {0x02, "Check condition."},      {0x04, "Condition met."}, {0x08, "Busy."},
        {0x18, "Reservation conflict."}, {0x28, "Task set full."}, {0x30, "ACA active."},
        {0x40, "Task aborted."},
    };
    // An unlisted status gets a general text, so the result can go straight into a log line.
    auto it = texts.find(status);
    return it == texts.end() ? "Unhandled error." : it->second;
}

// The mask is the alignment minus one, so 3 stands for 4 bytes. Any mask outside the table throws,
// which QueryPropertyForDevice turns into -1.
std::uint32_t alignment_from_mask(std::uint32_t mask)
{
    static const std::map<std::uint32_t, std::uint32_t> table = {{0, 1}, {1, 2}, {3, 4}, {7, 8}};
    auto it = table.find(mask);
    if (it == table.end())
        throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

void format_sense_dump(const std::uint8_t *sense, char *out, std::size_t outSize)
{
    std::size_t used = static_cast<std::size_t>(std::snprintf(out, outSize, "Sense Info: "));
    // snprintf returns the length it would have needed, so used can pass outSize when the text is
    // cut. The test stops the loop before outSize - used could wrap.
    for (std::uint32_t i = 0; i < kSenseBytes && used < outSize; ++i)
        used += static_cast<std::size_t>(std::snprintf(out + used, outSize - used, "%02X ", sense[i]));
    if (used < outSize)
        std::snprintf(out + used, outSize - used, "\n");
}

CopyStats copy_stats()
{
    // The two values are loaded one after the other, so a transfer running at the same time may
    // show in only one of them.
    CopyStats s;
    s.bytesMoved = g_moved.load(std::memory_order_relaxed);
    s.bytesCopied = g_copied.load(std::memory_order_relaxed);
    return s;
}

void reset_copy_stats()
{
    g_moved.store(0, std::memory_order_relaxed);
    g_copied.store(0, std::memory_order_relaxed);
}

} // namespace spti

int QueryPropertyForDevice(dHandle &handle, std::uint32_t *alignment, std::uint8_t *srbType)
{
    try {
        dHandle_p *d = handle.d_ptr();
        // 0 means not queried yet; a real alignment is at least 1, so it cannot be mistaken for
        // this.
        if (d->alignment == 0) {
            platform::AdapterProperty property;
            std::uint32_t err = platform::backend().deviceIo().queryAdapter(d->handle, &property);
            if (err != 0) {
                MP_LOG_W(LogLevel::Critical, L"QueryPropertyForDevice", L"Error(0x%x) %ls", err,
                         system_error_text_w(err).c_str());
                return static_cast<int>(err);
            }
            // Converted before anything is stored: if the mask is refused, the handle still holds
            // 0 and the next call queries again.
            std::uint32_t bytes = spti::alignment_from_mask(property.alignmentMask);
            d->alignment = bytes;
            d->srbType = property.srbType;
        }
        if (alignment)
            *alignment = d->alignment;
        if (srbType)
            *srbType = d->srbType;
        return 0;
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "QueryPropertyForDevice", "%s", e.what());
        return -1;
    }
}

// The result is 0, the SCSI status, the system error, or -1 for a refused request or an exception.
// The sense bytes go to the caller, if wanted, once the command has been sent, whatever its
// outcome.
int scsi_pass_through(dHandle &handle, const ScsiCdb &cdb, void *data, std::uint32_t length,
                      std::uint8_t direction, std::uint32_t timeout, bool ignoreErrors, std::uint8_t *sense)
{
    try {
        std::uint32_t alignment = 0;
        std::uint8_t srbType = 0;
        int rc = QueryPropertyForDevice(handle, &alignment, &srbType);
        if (rc != 0)
            return rc;
        if (srbType == 1) {
            MP_LOG(LogLevel::Critical, "scsi_pass_through", "SRB_TYPE_STORAGE_REQUEST_BLOCK not support.");
            return -1;
        }
        // Also guards the copy in fill_header, whose target holds 16 bytes.
        if (cdb.bytes[0] < 6 || cdb.bytes[0] > 16)
            throw format_runtime_error("Invalid CDB length %u.", cdb.bytes[0]);
        if (!data && length != 0)
            throw std::runtime_error("No data buffer for a data transfer.");

        const platform::NativeHandle native = handle.d_ptr()->handle;
        const bool toCaller = direction != platform::kDataOut;
        // Lives outside the loop so that a retry uses the same memory. It stays null unless a
        // direct transfer needs an aligned copy, and is wiped and freed on every way out.
        AlignedBuffer temporary(nullptr, AlignedDelete{alignment, length});
        std::uint8_t status = 0;
        std::uint32_t err = 0;
        std::uint32_t residual = 0;
        std::uint8_t lastSense[kSenseBytes];
        bool retried = false;
        for (;;) {
            if (length < kDirectThreshold) {
                BufferedBlock block;
                // Only the first length bytes of block.data are ever filled, so only these need
                // wiping.
                const WipeOnExit wipeData{block.data, length};
                fill_header(&block.header, cdb, length, direction, timeout, kBufferOffset);
                block.padding = 0;
                std::memset(block.sense, 0, sizeof(block.sense));
                // The caller's bytes are copied in for reads too. Whatever the device does not
                // overwrite therefore comes back as it was, not as uninitialized stack memory.
                if (length)
                    copy_data(block.data, data, length);
                err = send_block(native, &block.header, block.sense, block.data, false, &residual);
                // A data-out buffer comes back unchanged, so only data in is
                // copied back to the caller.
                if (length && toCaller)
                    copy_data(data, block.data, length);
                status = block.header.scsiStatus;
                std::memcpy(lastSense, block.sense, kSenseBytes);
            } else {
                DirectBlock block;
                fill_header(&block.header, cdb, length, direction, timeout, 0);
                block.padding = 0;
                std::memset(block.sense, 0, sizeof(block.sense));
                block.data = data;
                // An aligned buffer is handed over directly without a copy. With alignment 4, an
                // address ending in 2 leaves a remainder of 2 and takes the detour through
                // temporary.
                if (reinterpret_cast<std::uintptr_t>(data) % alignment != 0) {
                    if (!temporary)
                        temporary.reset(
                            static_cast<std::uint8_t *>(::operator new(length, std::align_val_t(alignment))));
                    copy_data(temporary.get(), data, length);
                    block.data = temporary.get();
                }
                block.header.dataBuffer =
                    static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(block.data));
                err = send_block(native, &block.header, block.sense, block.data, true, &residual);
                if (temporary && toCaller)
                    copy_data(data, temporary.get(), length);
                status = block.header.scsiStatus;
                std::memcpy(lastSense, block.sense, kSenseBytes);
            }
            if (sense)
                std::memcpy(sense, lastSense, kSenseBytes);

            // Stands before the error checks and the retry: with ignoreErrors the command is sent
            // once and reported as 0 even after a system error. Callers that care have to look at
            // the sense bytes.
            if (ignoreErrors)
                return 0;
            if (err == 0) {
                // With length 512 and residual 100 the device sent 412 bytes, which fails for the
                // fixed-length reads. For other commands, such as an inquiry, a short answer with
                // status 0 is a success.
                if (status == 0 && residual != 0 && fixed_length_read(cdb, direction)) {
                    // What the buffer holds past the bytes sent is not the
                    // device's answer: the read fails rather than let a
                    // check compare it.
                    MP_LOG(LogLevel::Critical, "scsi_pass_through",
                           "Short read: the device sent %u of %u bytes. (cdb 0x%02x, code 0x%02x)",
                           length - residual, length, cdb.bytes[1], cdb.bytes[5]);
                    return static_cast<int>(platform::kErrorShortTransfer);
                }
                if (status == 0)
                    return 0;
                MP_LOG(LogLevel::Critical, "scsi_pass_through", "Error(0x%x) %s", status,
                       spti::status_text(status));
                // The dump needs 12 characters for its heading, three for each sense byte, the
                // newline and the terminator, so it fits.
                char dump[16 + 3 * kSenseBytes + 2];
                spti::format_sense_dump(lastSense, dump, sizeof(dump));
                std::fputs(dump, stdout);
                std::fflush(stdout);
                return status;
            }
            // Only one retry for each call; the same error a second time falls through to the
            // return below. The next round builds a fresh block, so no status or sense bytes carry
            // over.
            if (!retried && transient(err, direction, length)) {
                retried = true;
                MP_LOG_W(LogLevel::Warning, L"scsi_pass_through", L"Retry due to (0x%x) %s", err,
                         system_error_text_w(err).c_str());
                continue;
            }
            MP_LOG_W(LogLevel::Critical, L"scsi_pass_through", L"Error(0x%x) %ls", err,
                     system_error_text_w(err).c_str());
            return static_cast<int>(err);
        }
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "scsi_pass_through", "%s", e.what());
        return -1;
    }
}

// The buffer must have room for kInquiryLength bytes.
int InquiryProperty(dHandle &handle, std::uint8_t *buffer, std::uint32_t timeout)
{
    ScsiCdb cdb;
    // Byte 0 is the command length for the transport, so every command byte sits one place later:
    // bytes[5] is byte 4 of the INQUIRY command, its allocation length.
    cdb.bytes[0] = 12;
    cdb.bytes[1] = 0x12;
    cdb.bytes[5] = static_cast<std::uint8_t>(kInquiryLength);
    int rc =
        scsi_pass_through(handle, cdb, buffer, kInquiryLength, platform::kDataIn, timeout, false, nullptr);
    if (rc != 0)
        MP_LOG(LogLevel::Critical, "InquiryProperty", "Inquiry failed.(%x)", rc);
    return rc;
}
