/*
 * Pairs the host's bulk requests with the tasks its information units start, and queues a
 * completion for each request that ends. submit() hands a command-pipe packet to command_pipe(),
 * which ends that request at once and may create a task, or parks a status or data request in
 * held_. deliver() then matches what the tasks have ready with the parked requests. A task's tag
 * is also its stream number, so held_ and tasks_ need no other link. Completions gather in done_
 * until the caller takes them.
 */
#include "emulator/usbredir/uas.h"

#include "emulator/usbredir/descriptors.h"

#include <algorithm>
#include <iterator>

namespace emu::usb
{

namespace
{

std::uint16_t be16(const std::uint8_t *p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put_be16(std::uint8_t *p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v & 0xFF);
}

std::vector<std::uint8_t> response_iu(std::uint16_t tag, std::uint8_t code)
{
    std::vector<std::uint8_t> iu(8, 0);
    iu[0] = uas::kResponseIu;
    put_be16(iu.data() + 2, tag);
    iu[7] = code;
    return iu;
}

// The command IU carries the CDB in a 16-byte field; its length follows
// from the operation code's group, as the command set defines it.
std::size_t cdb_length_of(std::uint8_t opcode)
{
    // The top three bits are the group: 0x12 gives 0 and 6 bytes, 0x28 gives 1 and 10, 0x88 gives
    // 4 and 16. Groups without a case of their own get the whole field.
    switch (opcode >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 5:
        return 12;
    default:
        return 16;
    }
}

bool is_stream_pipe(std::uint8_t endpoint)
{
    return endpoint == kUasStatusEndpoint || endpoint == kUasDataInEndpoint ||
           endpoint == kUasDataOutEndpoint;
}

} // namespace

Uas::Uas(Enclosure &enclosure, HangCheck hang) : enclosure_(enclosure), hang_(std::move(hang)) {}

// Leaves held_ alone: a caller ending a parked request must erase it afterwards, since `h` may
// refer into held_.
void Uas::complete(const Held &h, Completion::Status status, std::vector<std::uint8_t> data,
                   std::uint32_t length)
{
    Completion c;
    c.id = h.id;
    c.endpoint = h.endpoint;
    c.stream = h.stream;
    c.status = status;
    c.data = std::move(data);
    c.length = length;
    done_.push_back(std::move(c));
}

void Uas::submit(std::uint64_t id, std::uint8_t endpoint, std::uint32_t stream, const std::uint8_t *data,
                 std::uint32_t length)
{
    Held h{id, endpoint, stream, length, {}};
    if (left_) {
        held_.push_back(std::move(h)); // the port disconnects; the disconnect cancels it
        return;
    }
    if (endpoint == kUasCommandEndpoint && stream == 0) {
        command_pipe(id, data, length);
        deliver();
        return;
    }
    // The length limit also bounds the buffer execute() allocates for a data-in request.
    if (!is_stream_pipe(endpoint) || stream == 0 || stream > kUasStreams || length > kMaxDataLength) {
        complete(h, Completion::Stall);
        return;
    }
    // Data-out bytes must be copied, because the request can wait here long after this call; for
    // the other pipes the length is just room.
    if (endpoint == kUasDataOutEndpoint && length > 0)
        h.data.assign(data, data + length);
    held_.push_back(std::move(h));
    deliver();
}

void Uas::command_pipe(std::uint64_t id, const std::uint8_t *data, std::uint32_t length)
{
    const Held h{id, kUasCommandEndpoint, 0, length, {}};
    // The length test comes first so that the tag bytes exist when read. A usable tag lies in
    // 1..kUasStreams, as it must name a stream.
    if (length < 4 || be16(data + 2) == 0 || be16(data + 2) > kUasStreams) {
        // No tag whose status stream could carry an answer.
        complete(h, Completion::Stall);
        return;
    }
    // Accepting the packet says nothing about the command; errors from here on travel on the tag's
    // status stream. Queued first, this completion precedes the command's data and status.
    complete(h, Completion::Success, {}, length);
    const std::uint16_t tag = be16(data + 2);
    switch (data[0]) {
    case uas::kCommandIu:
        // The upper six bits of byte 6 count extra CDB bytes in units of four, so masking gives
        // bytes directly: 0x10 asks for 16 more, 48 in all.
        if (length < 32 || length < 32u + (data[6] & 0xFCu)) {
            answer(tag, response_iu(tag, uas::kInvalidIu));
            return;
        }
        command(data, length);
        return;
    case uas::kTaskManagementIu:
        if (length < 16) {
            answer(tag, response_iu(tag, uas::kInvalidIu));
            return;
        }
        task_management(data);
        return;
    default:
        answer(tag, response_iu(tag, uas::kInvalidIu));
        return;
    }
}

void Uas::command(const std::uint8_t *iu, std::uint32_t)
{
    const std::uint16_t tag = be16(iu + 2);
    // A tag stays in use until deliver() sends its status, so a finished command still waiting for
    // a status request counts, as does a hung one.
    if (tasks_.count(tag) != 0) {
        // Two commands on one tag: neither can be told apart any more.
        tasks_.erase(tag);
        answer(tag, response_iu(tag, uas::kOverlappedTag));
        return;
    }
    if (std::any_of(iu + 8, iu + 16, [](std::uint8_t b) { return b != 0; })) {
        answer(tag, response_iu(tag, uas::kIncorrectLun));
        return;
    }
    execute(tag, iu + 16, cdb_length_of(iu[16]));
}

void Uas::execute(std::uint16_t tag, const std::uint8_t *cdb, std::size_t cdb_length)
{
    Task &task = tasks_[tag];
    // Asked before the held requests are looked at, so a hung command leaves its data-out requests
    // unanswered too.
    if (hang_ && hang_(cdb, cdb_length)) {
        task.hung = true;
        return;
    }
    // The data phase is the transfer the host queued on the tag's stream.
    auto in = std::find_if(held_.begin(), held_.end(), [&](const Held &h) {
        return h.endpoint == kUasDataInEndpoint && h.stream == tag;
    });
    std::vector<std::uint8_t> data;
    DataDirection direction = DataDirection::None;
    std::uint32_t length = 0;
    // The request stays in held_ for deliver() to fill. One of length zero still makes this a
    // data-in command.
    if (in != held_.end()) {
        direction = DataDirection::In;
        length = in->length;
        data.assign(length, 0);
    } else {
        // The host may split its data-out over several requests; they are joined in arrival order.
        // Each passed the limit in submit() alone, but the sum can exceed it, hence the check
        // below.
        for (auto it = held_.begin(); it != held_.end();) {
            if (it->endpoint == kUasDataOutEndpoint && it->stream == tag) {
                data.insert(data.end(), it->data.begin(), it->data.end());
                complete(*it, Completion::Success, {}, it->length);
                it = held_.erase(it);
            } else {
                ++it;
            }
        }
        if (data.size() > kMaxDataLength) {
            tasks_.erase(tag);
            answer(tag, response_iu(tag, uas::kInvalidIu));
            return;
        }
        if (!data.empty()) {
            direction = DataDirection::Out;
            length = static_cast<std::uint32_t>(data.size());
        }
    }
    const CommandOutcome out = enclosure_.execute(cdb, cdb_length, data.data(), length, direction);
    // Clearing tasks_ invalidates `task` and leaves deliver() nothing to send; parked requests
    // stay until cancel() or reset().
    if (out.transport == TransportError::DeviceGone) {
        left_ = true;
        tasks_.clear();
        return;
    }
    // Checked ahead of the transport error, so that a command which fails and also takes the
    // enclosure away still gets its response out before the port disconnects.
    task.leaves_after = !enclosure_.present();
    if (task.leaves_after) {
        leave_after_status_ = true;
        leave_status_due_ = true;
    }
    if (out.transport != TransportError::None) {
        // A failure below SCSI: no data, and a response IU in place of the
        // status; the host then gives the command up.
        if (direction == DataDirection::In) {
            task.data_due = true;
            task.data.clear();
        }
        task.status = response_iu(tag, uas::kInvalidIu);
        return;
    }
    if (direction == DataDirection::In) {
        // Clamped so that resize() can't grow past the request: 36 bytes for a request of 512 give
        // a short transfer of 36.
        data.resize(std::min(out.transferred, length));
        task.data = std::move(data);
        task.data_due = true;
    }
    std::vector<std::uint8_t> sense_iu(16, 0);
    sense_iu[0] = uas::kSenseIu;
    put_be16(sense_iu.data() + 2, tag);
    sense_iu[6] = out.status;
    // Good status leaves the sense length zero and the IU at 16 bytes; any other status makes it
    // 34.
    if (out.status != 0) {
        const std::size_t n = 18; // fixed-format sense with its additional length of 10
        put_be16(sense_iu.data() + 14, static_cast<std::uint16_t>(n));
        sense_iu.insert(sense_iu.end(), out.sense.begin(), out.sense.begin() + n);
    }
    task.status = std::move(sense_iu);
}

void Uas::task_management(const std::uint8_t *iu)
{
    const std::uint16_t tag = be16(iu + 2);
    const std::uint8_t function = iu[4];
    const std::uint16_t managed = be16(iu + 6);
    if (tasks_.count(tag) != 0) {
        tasks_.erase(tag);
        answer(tag, response_iu(tag, uas::kOverlappedTag));
        return;
    }
    if (std::any_of(iu + 8, iu + 16, [](std::uint8_t b) { return b != 0; }) &&
        function != uas::kItNexusReset) {
        answer(tag, response_iu(tag, uas::kIncorrectLun));
        return;
    }
    std::uint8_t code = uas::kTmfComplete;
    switch (function) {
    case uas::kAbortTask:
        // Commands run to their end inside execute(), so an abort undoes nothing; it drops data
        // and status not yet delivered. An absent tag is answered as complete too.
        tasks_.erase(managed);
        break;
    case uas::kAbortTaskSet:
    case uas::kClearTaskSet:
    case uas::kLogicalUnitReset:
    case uas::kItNexusReset:
        // This function's own response survives, because answer() adds its task after the switch.
        tasks_.clear();
        break;
    case uas::kQueryTask:
        code = tasks_.count(managed) != 0 ? uas::kTmfSucceeded : uas::kTmfComplete;
        break;
    default:
        code = uas::kTmfNotSupported;
        break;
    }
    // A task that took the enclosure away has no status to wait for any more.
    if (leave_status_due_ &&
        std::none_of(tasks_.begin(), tasks_.end(), [](const auto &t) { return t.second.leaves_after; }))
        leave_status_due_ = false;
    answer(tag, response_iu(tag, code));
}

// Starts from a fresh Task, so nothing of an earlier one on this tag, such as due data, can hold
// the response back.
void Uas::answer(std::uint16_t tag, std::vector<std::uint8_t> status)
{
    Task &task = tasks_[tag];
    task = Task{};
    task.status = std::move(status);
}

void Uas::deliver()
{
    for (auto t = tasks_.begin(); t != tasks_.end();) {
        const std::uint16_t tag = t->first;
        Task &task = t->second;
        if (task.hung) {
            ++t;
            continue;
        }
        if (task.data_due) {
            auto in = std::find_if(held_.begin(), held_.end(), [&](const Held &h) {
                return h.endpoint == kUasDataInEndpoint && h.stream == tag;
            });
            if (in != held_.end()) {
                const auto n =
                    static_cast<std::uint32_t>(std::min<std::size_t>(task.data.size(), in->length));
                task.data.resize(n);
                complete(*in, Completion::Success, std::move(task.data), n);
                held_.erase(in);
                task.data_due = false;
            }
        }
        // Searched only after the data step, whose erase invalidates iterators into held_.
        auto status = std::find_if(held_.begin(), held_.end(), [&](const Held &h) {
            return h.endpoint == kUasStatusEndpoint && h.stream == tag;
        });
        // Data goes before status: while data is due, the status waits even if its request is
        // here.
        if (task.data_due || task.status.empty() || status == held_.end()) {
            ++t;
            continue;
        }
        // A status request shorter than the IU gets its beginning: 16 bytes of room cut a 34-byte
        // sense IU to its header.
        const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(task.status.size(), status->length));
        task.status.resize(n);
        complete(*status, Completion::Success, std::move(task.status), n);
        held_.erase(status);
        if (task.leaves_after)
            leave_status_due_ = false;
        t = tasks_.erase(t);
    }
}

// The task on that stream is untouched and can still answer a later request there. False also
// covers a request that has already completed.
bool Uas::cancel(std::uint64_t id)
{
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Held &h) { return h.id == id; });
    if (it == held_.end())
        return false;
    complete(*it, Completion::Cancelled);
    held_.erase(it);
    return true;
}

// Completions not yet taken stay ahead of the cancellations. left_ is kept, so after the enclosure
// has gone even a reset object only parks requests.
void Uas::reset()
{
    for (const Held &h : held_)
        complete(h, Completion::Cancelled);
    held_.clear();
    tasks_.clear();
    leave_after_status_ = false;
    leave_status_due_ = false;
}

std::vector<Uas::Completion> Uas::take()
{
    std::vector<Completion> out;
    out.swap(done_);
    return out;
}

} // namespace emu::usb
