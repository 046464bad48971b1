// The UAS transport of one super-speed enclosure: information units on four
// bulk pipes, the status and data pipes split into streams, one stream per
// command tag.
//
// The host queues, for a command with tag T, a status request on stream T
// and the data transfer on stream T (data-in request, or data-out bytes),
// then sends the command IU on the command pipe. The device executes the
// command when its IU arrives: the direction and length of the data phase
// are those of the transfer the host queued on the command's stream (none
// queued: no data). The data-in request ends with the bytes the command
// gave (a short transfer when fewer, an empty one when none), and the status
// request with a sense IU (the SCSI status, and the sense data after a CHECK
// CONDITION). With streams the stream itself says when data may move, so no
// read-ready or write-ready IU is sent.
//
// Errors: an IU of an unknown kind, a command for another LUN or on a tag in
// use ends with a response IU (invalid IU, incorrect LUN, overlapped tag); a
// failure of the device below SCSI ends the command with a response IU too,
// after which the host gives the command up (the Bulk-Only side's phase
// error). Task management: ABORT TASK and ABORT TASK SET drop tasks without
// status, LOGICAL UNIT RESET and I_T NEXUS RESET drop them all, QUERY TASK
// says whether a task is there; each answers with a response IU on the
// stream of its own tag. A device that leaves the bus during a command sends
// nothing more. A hung command (the front end's fault) is taken and never
// answered; only the host's cancels and a reset end its requests.
//
// Independent of how the packets travel: requests go in with an id and come
// back as completions, so that the transport's rules can be driven directly.
#pragma once

#include "emulator/enclosure.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace emu::usb
{

class Uas
{
public:
    static constexpr std::uint32_t kMaxDataLength = 16u << 20;

    // Whether a command is taken and never answered (the hang fault).
    using HangCheck = std::function<bool(const std::uint8_t *cdb, std::size_t length)>;

    explicit Uas(Enclosure &enclosure, HangCheck hang = {});

    struct Completion {
        enum Status { Success, Stall, Cancelled };
        std::uint64_t id = 0;
        std::uint8_t endpoint = 0;
        std::uint32_t stream = 0;
        Status status = Success;
        std::vector<std::uint8_t> data; // a bulk-in request's bytes
        std::uint32_t length = 0;       // bytes moved (in or out)
    };

    // One bulk request: OUT with its bytes, IN for at most `length` bytes.
    void submit(std::uint64_t id, std::uint8_t endpoint, std::uint32_t stream, const std::uint8_t *data,
                std::uint32_t length);
    // A held request ends as cancelled; false when none has this id.
    bool cancel(std::uint64_t id);
    // A port reset or a new alternate setting: every task is dropped, every
    // held request ends as cancelled.
    void reset();
    // The completions since the last call, in order.
    std::vector<Completion> take();

    // The enclosure left the bus inside a command: it sends nothing more.
    bool device_left() const { return left_; }
    // The last status has gone out and the enclosure is off the bus (a restart).
    bool leaving_after_status() const { return leave_after_status_ && !leave_status_due_; }
    std::size_t tasks() const { return tasks_.size(); }

private:
    struct Held {
        std::uint64_t id;
        std::uint8_t endpoint;
        std::uint32_t stream;
        std::uint32_t length;
        std::vector<std::uint8_t> data; // data-out bytes
    };
    struct Task {
        bool hung = false;
        bool data_due = false; // data-in bytes wait for their request
        std::vector<std::uint8_t> data;
        std::vector<std::uint8_t> status; // the sense or response IU
        bool leaves_after = false;        // the enclosure goes once this status is out
    };

    void command_pipe(std::uint64_t id, const std::uint8_t *data, std::uint32_t length);
    void command(const std::uint8_t *iu, std::uint32_t length);
    void task_management(const std::uint8_t *iu);
    void execute(std::uint16_t tag, const std::uint8_t *cdb, std::size_t cdb_length);
    void answer(std::uint16_t tag, std::vector<std::uint8_t> status);
    void deliver();
    void complete(const Held &h, Completion::Status status, std::vector<std::uint8_t> data = {},
                  std::uint32_t length = 0);

    Enclosure &enclosure_;
    HangCheck hang_;
    std::deque<Held> held_;
    std::map<std::uint16_t, Task> tasks_;
    std::vector<Completion> done_;
    bool left_ = false;
    bool leave_after_status_ = false;
    bool leave_status_due_ = false;
};

// Information unit identifiers and response codes.
namespace uas
{
constexpr std::uint8_t kCommandIu = 0x01;
constexpr std::uint8_t kSenseIu = 0x03;
constexpr std::uint8_t kResponseIu = 0x04;
constexpr std::uint8_t kTaskManagementIu = 0x05;

constexpr std::uint8_t kTmfComplete = 0x00;
constexpr std::uint8_t kInvalidIu = 0x02;
constexpr std::uint8_t kTmfNotSupported = 0x04;
constexpr std::uint8_t kTmfSucceeded = 0x08;
constexpr std::uint8_t kIncorrectLun = 0x09;
constexpr std::uint8_t kOverlappedTag = 0x0A;

constexpr std::uint8_t kAbortTask = 0x01;
constexpr std::uint8_t kAbortTaskSet = 0x02;
constexpr std::uint8_t kClearTaskSet = 0x04;
constexpr std::uint8_t kLogicalUnitReset = 0x08;
constexpr std::uint8_t kItNexusReset = 0x10;
constexpr std::uint8_t kQueryTask = 0x80;
} // namespace uas

} // namespace emu::usb
