/*
 * Carries one command at a time through a state machine that both bulk endpoints share. bulk_out()
 * takes a command block while Idle, and command() then either collects data-out bytes or goes
 * straight to execute(). execute() runs the command on the enclosure and leaves a result that
 * bulk_in() drains: data first if the host reads, then the 13-byte status, which returns the state
 * to Idle. Both directions use the same buffer and offset, so a new command may only start from
 * Idle. A breach of the phase order ends in invalid(), which only reset() undoes.
 */
#include "emulator/usbredir/bulkonly.h"

#include "emulator/usbredir/descriptors.h"

#include <algorithm>
#include <cstring>

namespace emu::usb
{

namespace
{

constexpr std::uint32_t kCbwSignature = 0x43425355; // "USBC"
constexpr std::uint32_t kCswSignature = 0x53425355; // "USBS"
constexpr std::size_t kCbwLength = 31;

// Assembled byte by byte, so neither the alignment of the packet nor the byte order of the machine
// matters: 55 53 42 43 reads as 0x43425355.
std::uint32_t le32(const std::uint8_t *p)
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void put32(std::uint8_t *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

} // namespace

BulkOnly::BulkOnly(Enclosure &enclosure, HangCheck hang) : enclosure_(enclosure), hang_(std::move(hang)) {}

BulkOnly::Reply BulkOnly::bulk_out(const std::uint8_t *data, std::size_t length)
{
    if (left_ || out_halted_ || state_ == State::NeedsReset)
        return Reply::Stall;
    switch (state_) {
    case State::Idle:
        // The length is tested first, so le32() never reads past a shorter packet.
        if (length != kCbwLength || le32(data) != kCbwSignature) {
            invalid();
            return Reply::Stall;
        }
        command(data);
        // command() reports a refused block only through the state. A command that hangs or makes
        // the device leave still counts as accepted here.
        return state_ == State::NeedsReset ? Reply::Stall : Reply::Accepted;
    case State::DataOut: {
        // Bytes beyond the announced length are dropped: with length_ 1000 and offset_ 512, a
        // 512-byte packet contributes 488.
        const std::uint32_t take =
            std::min<std::uint32_t>(static_cast<std::uint32_t>(length), length_ - offset_);
        if (take > 0) // a zero-length packet may come without a buffer
            std::memcpy(data_.data() + offset_, data, take);
        offset_ += take;
        if (offset_ == length_)
            execute();
        return Reply::Accepted;
    }
    default:
        // A command block while data-in or the status is due: the host and
        // the device disagree about the phase.
        invalid();
        return Reply::Stall;
    }
}

// Needs a block already checked to be 31 bytes long: the longest command, 16 bytes from offset 15,
// ends exactly at its end.
void BulkOnly::command(const std::uint8_t *cbw)
{
    tag_ = le32(cbw + 4);
    length_ = le32(cbw + 8);
    direction_in_ = (cbw[12] & 0x80) != 0;
    const std::uint8_t lun = cbw[13] & 0x0F;
    const std::uint8_t cdb_length = cbw[14] & 0x1F;
    // The length is checked before the buffer is sized from it, so a block cannot ask for more
    // than kMaxDataLength of memory.
    if (lun != 0 || cdb_length < 1 || cdb_length > 16 || length_ > kMaxDataLength) {
        invalid();
        return;
    }
    cdb_.assign(cbw + 15, cbw + 15 + cdb_length);
    data_.assign(length_, 0);
    offset_ = 0;
    if (length_ > 0 && !direction_in_) {
        state_ = State::DataOut;
        return;
    }
    execute();
}

void BulkOnly::execute()
{
    const DataDirection direction =
        length_ == 0 ? DataDirection::None : (direction_in_ ? DataDirection::In : DataDirection::Out);
    // Asked before the enclosure sees the command, so a hung one changes nothing there. Further
    // bulk-in requests wait, and another bulk-out packet counts as a phase breach.
    if (hang_ && hang_(cdb_.data(), cdb_.size())) {
        state_ = State::Hung;
        return;
    }
    const CommandOutcome out = enclosure_.execute(cdb_.data(), cdb_.size(), data_.data(), length_, direction);
    if (out.transport == TransportError::DeviceGone) {
        left_ = true;
        state_ = State::Idle;
        return;
    }
    // A failure below SCSI ends with a phase error: the host then resets the
    // transport.
    const bool failed = out.transport != TransportError::None;
    // If the host asked for 512 bytes and the command gave 36, moved is 36, the residue 476, and a
    // data-in buffer is cut to 36 bytes.
    const std::uint32_t moved = failed ? 0 : std::min(out.transferred, length_);
    residue_ = length_ - moved;
    csw_status_ = failed ? 2 : out.status == 0 ? 0 : 1;
    leave_after_status_ = !enclosure_.present();
    if (direction == DataDirection::In) {
        data_.resize(moved);
        offset_ = 0;
        // Chosen even when nothing was moved: bulk_in() then stalls once before it gives the
        // status.
        state_ = State::DataIn;
    } else {
        state_ = State::Status;
    }
}

void BulkOnly::invalid()
{
    state_ = State::NeedsReset;
    csw_status_ = 2;
    in_halted_ = out_halted_ = true;
}

std::optional<BulkOnly::InReply> BulkOnly::bulk_in(std::uint32_t max_length)
{
    if (left_)
        return std::nullopt;
    if (in_halted_ || state_ == State::NeedsReset) {
        in_halted_ = true;
        return InReply{InReply::Stall, {}};
    }
    switch (state_) {
    case State::Idle:
    case State::DataOut:
    case State::Hung:
        return std::nullopt; // nothing to send yet: the request waits
    case State::DataIn: {
        const std::uint32_t remaining = static_cast<std::uint32_t>(data_.size()) - offset_;
        if (remaining == 0) {
            // The host asks for more than there is and no short packet ended
            // the phase: stall, the status follows once the halt is cleared.
            in_halted_ = true;
            state_ = State::Status;
            return InReply{InReply::Stall, {}};
        }
        const std::uint32_t n = std::min(remaining, max_length);
        InReply reply;
        reply.data.assign(data_.begin() + offset_, data_.begin() + offset_ + n);
        offset_ += n;
        // A full last packet cannot show the host that data is missing. With 512 of 1024 bytes
        // read in 512-byte requests, the state stays DataIn and the next request stalls; with 600
        // bytes, the second packet of 88 is short and ends the phase.
        if (offset_ == data_.size() && (residue_ == 0 || n < max_length))
            state_ = State::Status; // complete, or ended by a short packet
        return reply;
    }
    case State::Status: {
        if (max_length < 13) {
            invalid();
            return InReply{InReply::Stall, {}};
        }
        InReply reply;
        reply.data = status_block();
        state_ = State::Idle;
        return reply;
    }
    case State::NeedsReset:
        break;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> BulkOnly::status_block() const
{
    std::vector<std::uint8_t> csw(13, 0);
    put32(csw.data(), kCswSignature);
    put32(csw.data() + 4, tag_);
    put32(csw.data() + 8, residue_);
    csw[12] = csw_status_;
    return csw;
}

// After a stalled data-in phase the state is already Status, so clearing the bulk-in halt is
// enough for the next bulk_in() to deliver the status block.
void BulkOnly::clear_halt(std::uint8_t endpoint)
{
    if (state_ == State::NeedsReset)
        return;
    if (endpoint == kBulkInEndpoint)
        in_halted_ = false;
    else if (endpoint == kBulkOutEndpoint)
        out_halted_ = false;
}

bool BulkOnly::halted(std::uint8_t endpoint) const
{
    return endpoint == kBulkInEndpoint ? in_halted_ : endpoint == kBulkOutEndpoint ? out_halted_ : false;
}

// Also ends a hung command. left_ is kept on purpose of the state it records: a device that has
// left stays silent after a reset.
void BulkOnly::reset()
{
    in_halted_ = out_halted_ = false;
    leave_after_status_ = false;
    data_.clear();
    offset_ = 0;
    state_ = State::Idle;
}

} // namespace emu::usb
