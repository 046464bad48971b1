// A device for the fuzz targets that plays the input back as its replies:
// each command takes its outcome (good, CHECK CONDITION with sense bytes,
// another status, a transport error) and its data-in bytes from the input,
// and once the input is used up the device has left the bus. Every reply
// lands in the host's buffer of exactly the length it asked for.
#pragma once

#include "fuzz/fuzzhelp.h"
#include "tests/support/fakebackend.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace fuzzdev
{

using Responder =
    std::function<std::uint32_t(const platform::PassThroughRequest &, platform::PassThroughResult *)>;

// Every data-in request it answered, in order.
struct Served {
    std::uint8_t opcode;
    std::uint8_t code;   // vendor command code (CDB byte 4)
    bool moved;          // data reached the host's buffer (no transport error)
    std::uint8_t status; // SCSI status when moved
    std::vector<std::uint8_t> data;
    bool good() const { return moved && status == 0; }
};

// The input (fuzz::Input: its bytes, read field by field) and what was served.
struct ReplyStream : fuzz::Input {
    std::vector<Served> served;
    // When set, the replies come from it (an emulated enclosure) instead of
    // the input, and are written down in the input's form: seeds.
    Responder source;
    std::vector<std::uint8_t> recorded;

    std::uint32_t answer(const platform::PassThroughRequest &r, platform::PassThroughResult *result)
    {
        auto *data = static_cast<std::uint8_t *>(r.data);
        const bool in = r.direction == platform::kDataIn && data && r.length;
        std::uint32_t err = 0;
        if (source)
            err = record(r, result);
        else
            err = play(r, result, data, in);
        if (in)
            served.push_back(
                {r.cdb[0], r.cdbLength > 4 ? r.cdb[4] : std::uint8_t(0), err == 0, result->scsiStatus,
                 err == 0 ? std::vector<std::uint8_t>(data, data + r.length) : std::vector<std::uint8_t>()});
        return err;
    }

    // The last data-in request of a command, or null.
    const Served *last(std::uint8_t opcode, std::uint8_t code = 0) const
    {
        for (auto it = served.rbegin(); it != served.rend(); ++it)
            if (it->opcode == opcode && (opcode != 0xE2 || it->code == code))
                return &*it;
        return nullptr;
    }

private:
    std::uint32_t play(const platform::PassThroughRequest &r, platform::PassThroughResult *result,
                       std::uint8_t *data, bool in)
    {
        if (left == 0)
            return platform::kErrorDeviceNotConnected;
        switch (byte() % 8) {
        case 0:
            return platform::kErrorGenFailure;
        case 1:
            return platform::kErrorIoDevice;
        case 2: // CHECK CONDITION: sense bytes, and whatever data the device moved
            result->scsiStatus = 2;
            take(result->sense, sizeof result->sense);
            break;
        case 3: // another status
            result->scsiStatus = byte();
            break;
        default:
            break;
        }
        if (in)
            take(data, r.length);
        return 0;
    }

    std::uint32_t record(const platform::PassThroughRequest &r, platform::PassThroughResult *result)
    {
        const std::uint32_t err = source(r, result);
        if (err != 0) {
            recorded.push_back(err == platform::kErrorGenFailure ? 0 : 1);
            return err;
        }
        if (result->scsiStatus == 2) {
            recorded.push_back(2);
            recorded.insert(recorded.end(), result->sense, result->sense + sizeof result->sense);
        } else if (result->scsiStatus != 0) {
            recorded.push_back(3);
            recorded.push_back(result->scsiStatus);
        } else {
            recorded.push_back(4);
        }
        if (r.direction == platform::kDataIn && r.data && r.length) {
            const auto *d = static_cast<const std::uint8_t *>(r.data);
            recorded.insert(recorded.end(), d, d + r.length);
        }
        return 0;
    }
};

} // namespace fuzzdev
