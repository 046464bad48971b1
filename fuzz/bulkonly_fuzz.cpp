// Any bytes as what a guest sends to an emulated enclosure over Bulk-Only:
// command blocks (with any CDB, so every vendor command the bridge decodes),
// data-out packets, bulk-in requests of any size, halt clears and resets.
// The guest must never crash the process that serves it, and the transport
// keeps its rules whatever arrives: a status block carries the tag of the
// command it ends and a residue no larger than the length asked (for a
// data-in command, exactly what was not sent), no command gives more data-in
// than it asked for and a command without a data-in phase gives none, and
// after an invalid block both endpoints stall until the reset.
//
// The guest tells data from the status the way a host does, by the phase and
// not by the bytes: a data-in phase ends when all the data asked for came, on
// a short packet or on a stall; whatever comes on bulk-in after that is the
// status block.
#include "emulator/enclosure.h"
#include "emulator/usbredir/bulkonly.h"
#include "emulator/usbredir/descriptors.h"
#include "tests/emulator/testhost.h"
#include "fuzz/fuzzhelp.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

using fuzz::check;

using fuzz::Input;
using fuzz::le32;

// Enclosures the guest may meet: a blank bridge in its boot ROM, one running
// its firmware (with an Opal drive), and a USB stick that knows no vendor
// command. Small flash and disk keep each run quick; the images are made once.
const emu::EnclosureConfig &config(std::uint8_t pick)
{
    static const std::vector<emu::EnclosureConfig> configs = [] {
        std::vector<emu::EnclosureConfig> list{emutest::base_config(), emutest::flashed_config(),
                                               emutest::base_config()};
        for (emu::EnclosureConfig &c : list) {
            c.flash_capacity = 1u << 20;
            c.disk_size = 1u << 20;
            c.history_limit = 8;
        }
        list[1].opal.present = true;
        list[1].opal.mbr_table_size = 1u << 16;
        list[2].bridge = false;
        return list;
    }();
    return configs[pick % 3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    Input in{data + 1, size - 1};
    emu::Enclosure enclosure(config(data[0]));
    auto bot = std::make_unique<emu::usb::BulkOnly>(enclosure);

    // What the guest knows of the transport.
    bool command_open = false; // a block was accepted and its status has not come
    bool needs_reset = false;  // an invalid block was stalled
    bool data_in = false;      // the open command's data-in phase has not ended
    bool was_data_in = false;  // the open command asked for data-in
    std::uint32_t tag = 0, asked = 0, given_in = 0;

    for (int steps = 0; in.left > 0 && steps < 64; ++steps) {
        const std::uint8_t op = in.byte();
        switch (op % 7) {
        case 0:
        case 1:
        case 2: { // a command block (op 0 always a well-formed one), or data-out bytes
            std::vector<std::uint8_t> packet(31);
            if (op % 7 == 2)
                packet.resize(in.byte() * 4u + in.byte());
            in.take(packet.data(), packet.size());
            if (op % 7 == 0) {
                std::memcpy(packet.data(), "USBC", 4);
                packet[13] &= 0xF0;
                packet[14] = std::uint8_t(1 + packet[14] % 16);
                // Mostly short data phases, now and then one of any length.
                if (packet[11] != 0xFF)
                    packet[10] = packet[11] = 0;
            }
            const bool idle = !command_open && !needs_reset;
            const auto r = bot->bulk_out(packet.data(), packet.size());
            if (bot->device_left())
                break;
            if (r == emu::usb::BulkOnly::Reply::Stall) {
                const std::uint8_t *b = packet.data();
                check(!idle || packet.size() != 31 || le32(b) != 0x43425355 || (b[13] & 0x0F) != 0 ||
                          (b[14] & 0x1F) == 0 || (b[14] & 0x1F) > 16 ||
                          le32(b + 8) > emu::usb::BulkOnly::kMaxDataLength,
                      "a valid command block was refused");
                needs_reset = true;
            } else if (idle) {
                check(packet.size() == 31 && le32(packet.data()) == 0x43425355,
                      "something other than a command block started a command");
                command_open = true;
                tag = le32(packet.data() + 4);
                asked = le32(packet.data() + 8);
                given_in = 0;
                was_data_in = (packet[12] & 0x80) != 0 && asked > 0;
                data_in = was_data_in;
            }
            break;
        }
        case 3: { // a bulk-in request
            const std::uint32_t max = in.byte() % 4 == 0 ? in.word() % (1u << 20) : in.byte() * 64u + 13;
            const auto reply = bot->bulk_in(max);
            if (!reply)
                break;
            if (needs_reset) {
                check(reply->kind == emu::usb::BulkOnly::InReply::Stall, "data after an invalid block");
                break;
            }
            if (reply->kind == emu::usb::BulkOnly::InReply::Stall) {
                data_in = false; // a stall ends the data phase; the status follows the clear
                break;
            }
            check(reply->data.size() <= max, "more data than the request asked");
            check(command_open, "data or status without a command");
            if (data_in) {
                given_in += std::uint32_t(reply->data.size());
                check(given_in <= asked, "more data-in than the command asked for");
                if (given_in == asked || reply->data.size() < max)
                    data_in = false;
            } else {
                const std::vector<std::uint8_t> &csw = reply->data;
                check(csw.size() == 13 && le32(csw.data()) == 0x53425355, "data where the status block is due");
                check(le32(csw.data() + 4) == tag, "status block of another command");
                check(le32(csw.data() + 8) <= asked, "residue above the length asked");
                check(!was_data_in || le32(csw.data() + 8) == asked - given_in,
                      "data-in residue other than what was not sent");
                check(csw[12] <= 2, "status outside 0..2");
                command_open = false;
            }
            break;
        }
        case 4: { // CLEAR_FEATURE(ENDPOINT_HALT)
            const std::uint8_t endpoint =
                in.byte() & 1 ? emu::usb::kBulkInEndpoint : emu::usb::kBulkOutEndpoint;
            bot->clear_halt(endpoint);
            if (needs_reset)
                check(bot->halted(endpoint), "an invalid block's halt cleared without the reset");
            break;
        }
        case 5: // Bulk-Only Mass Storage Reset
            bot->reset();
            needs_reset = command_open = false;
            break;
        case 6: // back on the bus after a restart, or a re-plug
            if (!enclosure.present()) {
                if (!enclosure.reattach())
                    enclosure.plug();
                bot = std::make_unique<emu::usb::BulkOnly>(enclosure);
                needs_reset = command_open = false;
            }
            break;
        }
        if (bot->device_left() || bot->leaving_after_status()) {
            // The guest sees a disconnect; a new enumeration starts over.
            if (!enclosure.present() && !enclosure.reattach())
                enclosure.plug();
            bot = std::make_unique<emu::usb::BulkOnly>(enclosure);
            needs_reset = command_open = false;
        }
    }
    return 0;
}
