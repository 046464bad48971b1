// The command dispatcher and the standard SCSI commands.
#include "emulator/device.h"

#include "emulator/bytes.h"
#include "emulator/checkcondition.h"
#include "emulator/timing.h"

#include <algorithm>
#include <cstring>

namespace emu
{

namespace
{

// A command without data passes whatever direction it was given.
void require_direction(DataDirection wanted, DataDirection given, std::uint32_t length)
{
    if (length > 0 && given != wanted)
        throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
}

// Cuts text that is too long and pads short text with spaces, without a terminating zero: "EMU" in
// a width of 8 becomes "EMU" and five spaces.
void pad_copy(std::uint8_t *dst, const std::string &text, std::size_t width)
{
    std::memset(dst, ' ', width);
    std::memcpy(dst, text.data(), std::min(width, text.size()));
}

} // namespace

// Runs one command from checks to record. Scripted faults may replace it; otherwise a handler
// runs, and its result, its CheckCondition or a power cut decides the outcome. Each return goes
// through finish(), so refused commands are recorded as well.
CommandOutcome Device::execute(const std::uint8_t *cdb, std::size_t cdb_length, std::uint8_t *data,
                               std::uint32_t length, DataDirection direction)
{
    CommandRecord record;
    record.cdb.assign(cdb, cdb + std::min<std::size_t>(cdb_length, 16));
    record.length = length;
    record.direction = direction;
    record.mode = mode_;
    // A reference into the record: whatever is set on out is already in place when the record is
    // moved to finish().
    CommandOutcome &out = record.outcome;

    // Refused before the fault script is consulted, so such a call does not advance its counts.
    if (length > 0 && !data) {
        out.status = 2;
        out.sense = make_sense(sense::kIllegalRequest, sense::kAscInvalidField, 0);
        return finish(std::move(record));
    }
    if (bus_ != Bus::Present || cdb_length == 0) {
        out.transport = TransportError::DeviceGone;
        return finish(std::move(record));
    }

    // Faults other than ShortData replace the command: no handler runs and the state the command
    // would have changed stays as it was. ShortData lets it run and trims the answer further down.
    const auto fault = faults_.on_command(cdb, cdb_length);
    if (fault && fault->kind != CommandFault::Kind::ShortData) {
        out.duration_us = command_us(config_.timing, link_, 0);
        switch (fault->kind) {
        case CommandFault::Kind::Status:
            out.status = fault->status;
            out.sense = make_sense(fault->sense_key, fault->asc, fault->ascq);
            last_sense_ = out.sense;
            break;
        case CommandFault::Kind::GeneralFailure:
            out.transport = TransportError::GeneralFailure;
            break;
        case CommandFault::Kind::IoDeviceError:
            out.transport = TransportError::IoDeviceError;
            break;
        case CommandFault::Kind::DeviceGone:
            out.transport = TransportError::DeviceGone;
            leave_bus(fault->comes_back);
            // The next reattach() is then a power-on, not a plain restart.
            power_lost_ = true;
            break;
        case CommandFault::Kind::ShortData:
            break;
        }
        return finish(std::move(record));
    }

    // Data-in commands fill a scratch buffer, copied out only when they succeed.
    std::vector<std::uint8_t> in(direction == DataDirection::In ? length : 0);
    // Handlers add the time of slow work here. It is kept even when the command then fails or
    // loses power.
    std::uint64_t extra_us = 0;
    bool power_cut = false;
    // Set before the handler runs, because cut_during() also answers true when the power already
    // goes during this command.
    cutting_ = faults_.on_received();
    try {
        // A command without a data phase still gets a buffer to point at, so
        // that the handlers copy their zero bytes to somewhere.
        std::uint8_t none = 0;
        std::uint8_t *buffer = direction == DataDirection::In ? in.data() : data;
        if (!buffer)
            buffer = &none;
        std::uint32_t moved = 0;
        if (cdb[0] == 0xE2 || cdb[0] == 0xE3) {
            if (!config_.bridge)
                throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidOpcode, 0};
            // Checked before the length field in bytes 12 to 15 is read, which a shorter CDB would
            // not have.
            if (cdb_length != 16)
                throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
            // The CDB repeats the transfer length in little-endian order: 00 10 00 00 must come
            // with a 4096-byte transfer.
            if (le32(cdb + 12) != length)
                throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
            if (cdb[0] == 0xE2) {
                require_direction(DataDirection::In, direction, length);
                moved = vendor_read(cdb, buffer, length, &extra_us);
            } else {
                require_direction(DataDirection::Out, direction, length);
                moved = vendor_write(cdb, buffer, length, &extra_us, &power_cut);
            }
        } else {
            moved = standard_command(cdb, cdb_length, buffer, length, direction, &extra_us);
        }
        // The command has already taken full effect; only the answer shrinks. With data_bytes at
        // 100, a 512-byte answer reports 100 bytes transferred and still good status.
        if (direction == DataDirection::In && fault)
            moved = std::min(moved, fault->data_bytes);
        if (direction == DataDirection::In && moved > 0)
            std::memcpy(data, in.data(), moved);
        out.transferred = moved;
        out.duration_us = command_us(config_.timing, link_, moved) + extra_us;
        // Success clears the stored sense. REQUEST SENSE has copied it into its answer by now, so
        // the same error is reported once.
        if (!power_cut && !cutting_)
            last_sense_.fill(0);
    } catch (const CheckCondition &c) {
        // The count of transferred bytes is still 0 here, as it is set only after the handler
        // returns.
        out.status = 2;
        out.sense = make_sense(c.key, c.asc, c.ascq);
        out.duration_us = command_us(config_.timing, link_, 0) + extra_us;
        last_sense_ = out.sense;
        // A refused command must not restart the bridge.
        restart_pending_ = false;
    }
    // The power went during the command: it never answers.
    if (power_cut || cutting_) {
        cutting_ = false;
        // Replaces whatever the handler produced, a CHECK CONDITION included, since the host gets
        // no answer at all.
        out = CommandOutcome{};
        out.transport = TransportError::DeviceGone;
        out.duration_us = command_us(config_.timing, link_, 0) + extra_us;
        // With no power cut in the script the bridge stays gone until it is plugged in.
        const bool back = faults_.power_cut() && faults_.power_cut()->comes_back;
        leave_bus(back);
        power_lost_ = true;
        restart_pending_ = false;
    }
    // The restart happens after the answer: this command keeps its good outcome, and the bridge is
    // off the bus for the next one. The fault drawn here is applied later by reattach().
    if (restart_pending_) {
        restart_pending_ = false;
        pending_restart_fault_ = faults_.on_restart();
        leave_bus(true);
    }
    return finish(std::move(record));
}

CommandOutcome Device::finish(CommandRecord r)
{
    // Copied first, because the record is moved away on the next line and may even be dropped when
    // the limit is 0.
    const CommandOutcome outcome = r.outcome;
    history_.push_back(std::move(r));
    while (history_.size() > config_.history_limit)
        history_.pop_front();
    return outcome;
}

// Returns the number of bytes moved and refuses a command by throwing, which execute() turns into
// sense data.
std::uint32_t Device::standard_command(const std::uint8_t *cdb, std::size_t cdb_length, std::uint8_t *data,
                                       std::uint32_t length, DataDirection direction, std::uint64_t *extra_us)
{
    (void)extra_us;
    const std::uint8_t op = cdb[0];
    // Run first in each case, so that no handler reads CDB bytes that were not sent.
    const auto need = [&](std::size_t n) {
        if (cdb_length < n)
            throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
    };
    // In its boot ROM the bridge still answers INQUIRY and REQUEST SENSE, but has no medium to
    // read or size.
    const bool rom = mode_ == BootMode::Rom && config_.bridge;
    const auto need_medium = [&] {
        if (rom)
            throw CheckCondition{sense::kNotReady, sense::kAscMediumNotPresent, 0};
    };

    switch (op) {
    case 0x00: // TEST UNIT READY
        need(6);
        need_medium();
        return 0;
    case 0x03: { // REQUEST SENSE
        need(6);
        require_direction(DataDirection::In, direction, length);
        // The smallest of the host's buffer, the allocation length in the CDB and the 32 bytes
        // stored.
        const std::uint32_t n = std::min<std::uint32_t>({length, cdb[4], 32});
        std::memcpy(data, last_sense_.data(), n);
        // After a success the stored sense is all zero. The answer still needs its response code,
        // and key 0 then means that there is nothing to report.
        if (n > 0 && last_sense_[0] == 0)
            data[0] = 0x70;
        return n;
    }
    case 0x12: // INQUIRY
        need(6);
        require_direction(DataDirection::In, direction, length);
        inquiry(cdb, data, length);
        // Must be the same minimum that inquiry() uses for its copy, or the count would not match
        // the bytes written.
        return std::min<std::uint32_t>({length, std::uint32_t(cdb[3] << 8 | cdb[4]), 36});
    case 0x1A: { // MODE SENSE(6): header only
        need(6);
        require_direction(DataDirection::In, direction, length);
        // The 3 counts the bytes after the first, 0x80 marks the medium write-protected, and the
        // final 0 says that no block descriptor follows.
        std::uint8_t header[4] = {3, 0, std::uint8_t(presents_ == Presentation::CdRom ? 0x80 : 0), 0};
        const std::uint32_t n = std::min<std::uint32_t>({length, cdb[4], 4});
        std::memcpy(data, header, n);
        return n;
    }
    case 0x1B: // START STOP UNIT
    case 0x1E: // PREVENT ALLOW MEDIUM REMOVAL
    case 0x35: // SYNCHRONIZE CACHE(10)
        need(6);
        return 0;
    case 0x25: { // READ CAPACITY(10)
        need(10);
        require_direction(DataDirection::In, direction, length);
        need_medium();
        if (length < 8)
            throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
        // The reply carries the last block address, not the count: a 64 MiB disk has 131072 blocks
        // and reports 131071. An empty medium reports 0 instead of wrapping.
        const std::uint64_t last = block_count() == 0 ? 0 : block_count() - 1;
        // A larger address is held at 0xFFFFFFFF, which tells the host to ask again with READ
        // CAPACITY(16).
        put_be32(data, last > 0xFFFFFFFFu ? 0xFFFFFFFFu : std::uint32_t(last));
        put_be32(data + 4, block_size());
        return 8;
    }
    case 0x9E: { // SERVICE ACTION IN: READ CAPACITY(16)
        need(16);
        // Opcode 0x9E is shared by several services; the low five bits of byte 1 select one, and
        // 0x10 is the only one answered.
        if ((cdb[1] & 0x1F) != 0x10)
            throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
        require_direction(DataDirection::In, direction, length);
        need_medium();
        const std::uint32_t n = std::min<std::uint32_t>({length, be32(cdb + 10), 32});
        std::uint8_t reply[32] = {};
        put_be64(reply, block_count() == 0 ? 0 : block_count() - 1);
        put_be32(reply + 8, block_size());
        std::memcpy(data, reply, n);
        return n;
    }
    case 0x28:   // READ(10)
    case 0x2A: { // WRITE(10)
        need(10);
        const bool write = op == 0x2A;
        require_direction(write ? DataDirection::Out : DataDirection::In, direction, length);
        need_medium();
        // The block address is in bytes 2 to 5 and the count in bytes 7 and 8. Returning length is
        // right because disk_io() throws unless the count matches it.
        disk_io(write, be32(cdb + 2), std::uint32_t(cdb[7]) << 8 | cdb[8], data, length);
        return length;
    }
    case 0x88:   // READ(16)
    case 0x8A: { // WRITE(16)
        need(16);
        const bool write = op == 0x8A;
        require_direction(write ? DataDirection::Out : DataDirection::In, direction, length);
        need_medium();
        disk_io(write, be64(cdb + 2), be32(cdb + 10), data, length);
        return length;
    }
    default:
        throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidOpcode, 0};
    }
}

void Device::inquiry(const std::uint8_t *cdb, std::uint8_t *data, std::uint32_t length)
{
    if (cdb[1] & 0x01) // no vital product data pages
        throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
    std::uint8_t reply[36] = {};
    // Peripheral type 5 is a CD-ROM drive, 0 a direct-access disk.
    reply[0] = presents_ == Presentation::CdRom ? 0x05 : 0x00;
    reply[1] = 0x80; // removable
    reply[2] = 0x06;
    reply[3] = 0x02;
    // The number of bytes after this one: 36 - 5 = 31.
    reply[4] = 31;
    pad_copy(reply + 8, inquiry_vendor(), 8);
    pad_copy(reply + 16, inquiry_product(), 16);
    pad_copy(reply + 32, config_.model.product_revision, 4);
    const std::uint32_t n = std::min<std::uint32_t>({length, std::uint32_t(cdb[3] << 8 | cdb[4]), 36});
    std::memcpy(data, reply, n);
}

// Moves whole blocks between the host and whatever is presented: flash for the CD-ROM, the shadow
// table, or the disk. All refusals come before any data is moved.
void Device::disk_io(bool write, std::uint64_t lba, std::uint32_t blocks, std::uint8_t *data,
                     std::uint32_t length)
{
    const std::uint32_t bs = block_size();
    // Multiplied in 64 bits: 0x800000 blocks of 512 bytes are 2^32, which in 32 bits would become
    // 0 and match an empty transfer.
    if (std::uint64_t(blocks) * bs != length)
        throw CheckCondition{sense::kIllegalRequest, sense::kAscInvalidField, 0};
    // Subtracting avoids the overflow that lba + blocks could have with a 64-bit address, and the
    // first test keeps the difference from going negative. Zero blocks at the very end are
    // accepted.
    if (lba > block_count() || blocks > block_count() - lba)
        throw CheckCondition{sense::kIllegalRequest, sense::kAscAddressOutOfRange, 0};
    const std::uint64_t offset = lba * bs;

    if (presents_ == Presentation::CdRom) {
        if (write)
            throw CheckCondition{sense::kDataProtect, sense::kAscWriteProtected, 0};
        flash_.read(page_.cdrom_offset() + std::uint32_t(offset), data, length);
        return;
    }
    // While the shadow MBR is active its table stands in for the disk's first bytes.
    const std::uint64_t shadow = opal_->shadow_active() ? opal_->table_size() : 0;
    // An inactive shadow has size 0, so this is never true then. The start of the transfer
    // decides: a write that begins inside the table is refused as a whole.
    if (offset < shadow) {
        if (write)
            throw CheckCondition{sense::kDataProtect, sense::kAscWriteProtected, 0};
        // A read may run past the table. One of 4096 bytes that starts 1024 before its end takes
        // 1024 from the table and 3072 from the disk at the following offset.
        const std::uint64_t n = std::min<std::uint64_t>(length, shadow - offset);
        opal_->read_table(offset, data, n);
        if (n < length && !disk_->read(offset + n, data + n, length - n))
            throw CheckCondition{sense::kMediumError, 0x11, 0};
        return;
    }
    // The order of the test matters: reads never reach cut_during() and so are not counted as disk
    // writes. Writes refused above are not counted either.
    if (write && cut_during(FaultState::bit(PowerCut::At::DiskWrite))) {
        // Each sector is written whole, or not at all.
        for (std::uint32_t i = 0; i < blocks; ++i)
            if ((faults_.next_random() & 1) &&
                !disk_->write(offset + std::uint64_t(i) * bs, data + i * bs, bs))
                throw CheckCondition{sense::kMediumError, 0x0C, 0};
        return;
    }
    // The additional sense codes used on failure are 0x0C for a write error and 0x11 for an
    // unrecovered read error.
    const bool ok = write ? disk_->write(offset, data, length) : disk_->read(offset, data, length);
    if (!ok)
        throw CheckCondition{write ? sense::kMediumError : sense::kMediumError,
                             std::uint8_t(write ? 0x0C : 0x11), 0};
}

} // namespace emu
