// The Bulk-Only transport of one enclosure: command blocks (CBW) arrive on
// the bulk-out endpoint, data moves in the direction the block names, and a
// status block (CSW) answers on the bulk-in endpoint. Independent of how the
// packets travel, so that the transport's rules can be driven directly.
//
// Errors follow the transport's rules: a failed command ends with CSW status
// 1 (the host then asks for the sense); a data-in phase with less data than
// the host asked for ends with a short packet, or a stall of the bulk-in
// endpoint when the data ended on a packet boundary or there was none; an
// invalid command block stalls both endpoints until the host's Bulk-Only
// reset; a failure of the device below SCSI ends with CSW status 2 (phase
// error), after which the host resets the transport. A device that leaves the
// bus during a command sends no status at all. A hung command (the front
// end's fault) is taken and never answered until the host resets the
// transport.
#pragma once

#include "emulator/enclosure.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace emu::usb
{

class BulkOnly
{
public:
    // The longest data phase a command block may ask for; longer ones are
    // refused as invalid blocks.
    static constexpr std::uint32_t kMaxDataLength = 16u << 20;

    // Whether a command is taken and never answered (the hang fault).
    using HangCheck = std::function<bool(const std::uint8_t *cdb, std::size_t length)>;

    explicit BulkOnly(Enclosure &enclosure, HangCheck hang = {});

    enum class Reply { Accepted, Stall };
    // One bulk-out packet (a command block or data-out bytes).
    Reply bulk_out(const std::uint8_t *data, std::size_t length);

    struct InReply {
        enum Kind { Data, Stall } kind = Data;
        std::vector<std::uint8_t> data;
    };
    // A bulk-in request for at most `max_length` bytes: data, a stall, or
    // nothing yet (the request waits until the next command gives it data).
    std::optional<InReply> bulk_in(std::uint32_t max_length);

    // CLEAR_FEATURE(ENDPOINT_HALT); a halt after an invalid block stays until
    // the reset.
    void clear_halt(std::uint8_t endpoint);
    bool halted(std::uint8_t endpoint) const;
    // Bulk-Only Mass Storage Reset, and the port reset of a new enumeration.
    void reset();

    // The enclosure left the bus inside the last command: it sends nothing more.
    bool device_left() const { return left_; }
    // The status block has gone out and the enclosure is off the bus (a restart).
    bool leaving_after_status() const { return leave_after_status_ && state_ == State::Idle; }

private:
    enum class State { Idle, DataOut, DataIn, Status, NeedsReset, Hung };
    void command(const std::uint8_t *cbw);
    void execute();
    void invalid();
    std::vector<std::uint8_t> status_block() const;

    Enclosure &enclosure_;
    HangCheck hang_;
    State state_ = State::Idle;
    bool in_halted_ = false;
    bool out_halted_ = false;
    bool left_ = false;
    bool leave_after_status_ = false;

    std::uint32_t tag_ = 0;
    std::uint32_t length_ = 0;
    bool direction_in_ = false;
    std::vector<std::uint8_t> cdb_;
    std::vector<std::uint8_t> data_;
    std::uint32_t offset_ = 0;  // data-in bytes sent / data-out bytes received
    std::uint32_t residue_ = 0; // for the status block
    std::uint8_t csw_status_ = 0;
};

} // namespace emu::usb
