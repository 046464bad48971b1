// Any bytes as what a virtual machine sends to the usbredir front end of an
// emulated enclosure: usbredir packets made by libusbredirparser in the
// guest's role with any header fields and data (control requests, bulk
// packets on any endpoint and stream, UAS information units on the UAS
// alternate setting, configuration and alternate settings, streams allocated
// and freed, resets, cancels), and now and then raw bytes that break the
// stream. The guest must never crash the process that serves it; each
// control request and each bulk packet is answered at most once, under its
// own id, and an answer to an IN request never carries more than it asked
// for.
#include "emulator/usbredir/descriptors.h"
#include "emulator/usbredir/redirport.h"
#include "tests/emulator/testhost.h"
#include "fuzz/fuzzhelp.h"

#include <usbredirparser.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace
{

using fuzz::check;

using fuzz::Input;

// The virtual machine's side.
struct Guest {
    int fd = -1;
    // The parser keeps a pointer back to this struct in its priv field, so the Guest has to stay
    // in place until the parser is destroyed at the end of the run.
    usbredirparser *parser = nullptr;
    // Only IN requests are entered, and before the packet is sent, so that the answer's callback
    // finds the length to compare with.
    std::map<std::uint64_t, std::uint16_t> control_asked; // id -> length of a control-in request
    // Counts answers of either direction by id. An id that was never answered has no entry, so a
    // missing answer is not an error.
    std::map<std::uint64_t, int> control_answers;
    std::map<std::uint64_t, std::uint32_t> bulk_asked; // id -> length of a bulk-in request
    std::map<std::uint64_t, int> bulk_answers;
};

Guest *guest(void *priv)
{
    return static_cast<Guest *>(priv);
}
// The parser reads 0 as "nothing now, try later" and a negative value as a dead stream. A read of
// 0 bytes means the port closed its end, so it has to become -1; passing the 0 on would look like
// an idle connection.
int g_read(void *priv, std::uint8_t *data, int count)
{
    const ssize_t r = ::read(guest(priv)->fd, data, static_cast<std::size_t>(count));
    if (r > 0)
        return static_cast<int>(r);
    return r < 0 && errno == EAGAIN ? 0 : -1;
}
// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE would
// end the process. A short count is passed on as it is, and the parser keeps the rest queued for
// its next write.
int g_write(void *priv, std::uint8_t *data, int count)
{
    const ssize_t r = ::send(guest(priv)->fd, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
    if (r >= 0)
        return static_cast<int>(r);
    return errno == EAGAIN ? 0 : -1;
}
// The parser hands each message it receives to the callback for its type, so the types that no
// check looks at still need a handler, even an empty one.
void g_log(void *, int, const char *) {}
void g_hello(void *, usb_redir_hello_header *) {}
void g_connect(void *, usb_redir_device_connect_header *) {}
void g_disconnect(void *) {}
void g_ep_info(void *, usb_redir_ep_info_header *) {}
void g_interface_info(void *, usb_redir_interface_info_header *) {}
void g_config_status(void *, std::uint64_t, usb_redir_configuration_status_header *) {}
void g_alt_status(void *, std::uint64_t, usb_redir_alt_setting_status_header *) {}
// Counts the answer first, then compares its data with what was asked: for a request of 18 bytes,
// 18 or fewer pass and 19 fail. An id not entered as an IN request is only counted. The data
// belongs to this callback, which must give it back to the parser or each answer leaks.
void g_control(void *priv, std::uint64_t id, usb_redir_control_packet_header *h, std::uint8_t *data, int len)
{
    Guest *g = guest(priv);
    ++g->control_answers[id];
    auto it = g->control_asked.find(id);
    if (it != g->control_asked.end() && (h->endpoint & 0x80))
        check(len >= 0 && len <= it->second, "a control-in answer longer than the request");
    if (data)
        usbredirparser_free_packet_data(g->parser, data);
}
void g_bulk(void *priv, std::uint64_t id, usb_redir_bulk_packet_header *h, std::uint8_t *data, int len)
{
    Guest *g = guest(priv);
    ++g->bulk_answers[id];
    auto it = g->bulk_asked.find(id);
    // The sign is tested before the cast, since a negative len turned unsigned would be reported
    // as a huge length.
    if (it != g->bulk_asked.end() && (h->endpoint & 0x80))
        check(len >= 0 && std::uint32_t(len) <= it->second, "a bulk-in answer longer than the request");
    if (data)
        usbredirparser_free_packet_data(guest(priv)->parser, data);
}

const std::string &socket_path()
{
    static const std::string path = fuzz::scratch_path(".sock");
    return path;
}

// Moves messages both ways until nothing moves any more.
void pump(emu::usb::RedirPort &port, Guest &g)
{
    // Polls with no timeout, so it never sleeps. idle is not set back when something moves: the
    // loop ends at the third empty or failed poll of the whole call.
    for (int idle = 0; idle < 3;) {
        // The send functions only queue packets; this call puts them on the socket. It runs at the
        // start of each round, so what a full socket left behind is tried again.
        usbredirparser_do_write(g.parser);
        pollfd fds[2] = {{port.fd(), POLLIN, 0}, {g.fd, POLLIN, 0}};
        if (port.wants_write())
            fds[0].events |= POLLOUT;
        if (::poll(fds, 2, 0) <= 0) {
            ++idle;
            continue;
        }
        // A hang-up is reported even though it was not asked for, and goes to the read handler so
        // that the port can notice the closed connection.
        if (fds[0].revents & (POLLIN | POLLHUP))
            port.on_readable();
        if (fds[0].revents & POLLOUT)
            port.on_writable();
        // A closed connection stays readable for good, so without this return the loop would never
        // reach its idle count. A parse error does not end the loop.
        if (fds[1].revents & POLLIN && usbredirparser_do_read(g.parser) == usbredirparser_read_io_error)
            return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    emu::EnclosureConfig config = data[0] & 1 ? emutest::flashed_config() : emutest::base_config();
    config.flash_capacity = 1u << 20;
    config.disk_size = 1u << 20;
    config.history_limit = 8;
    const std::string path = socket_path();
    // The port has to exist before the guest's connect below, which needs a listener on this path.
    emu::usb::RedirPort port(std::make_unique<emu::Enclosure>(config), path, nullptr);

    Guest g;
    g.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy includes the terminating zero, so the path and that byte have to fit in sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The connect runs while the socket still blocks; the switch to non-blocking comes after it,
    // because g_read and g_write rely on EAGAIN to return to pump.
    check(::connect(g.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "cannot connect");
    ::fcntl(g.fd, F_SETFL, O_NONBLOCK);
    g.parser = usbredirparser_create();
    usbredirparser *p = g.parser;
    // The callbacks and capabilities are set before usbredirparser_init, which already queues the
    // hello message made from them.
    p->priv = &g;
    p->log_func = g_log;
    p->read_func = g_read;
    p->write_func = g_write;
    p->hello_func = g_hello;
    p->device_connect_func = g_connect;
    p->device_disconnect_func = g_disconnect;
    p->ep_info_func = g_ep_info;
    p->interface_info_func = g_interface_info;
    p->configuration_status_func = g_config_status;
    p->alt_setting_status_func = g_alt_status;
    p->control_packet_func = g_control;
    p->bulk_packet_func = g_bulk;
    p->bulk_streams_status_func = [](void *, std::uint64_t, usb_redir_bulk_streams_status_header *) {};
    // A capability takes effect only when both sides announce it. These decide the form of the
    // packets, such as the width of ids and of bulk lengths, and whether stream messages may be
    // sent.
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_filter,
                    usb_redir_cap_device_disconnect_ack, usb_redir_cap_ep_info_max_packet_size,
                    usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length, usb_redir_cap_bulk_streams})
        usbredirparser_caps_set_cap(caps, cap);
    // Flags of 0 leave out the USB host flag, which puts this parser in the guest's role.
    usbredirparser_init(p, "fuzz guest", caps, USB_REDIR_CAPS_SIZE, 0);
    // Exchanges the hello messages before any input is used, so the first packet is already sent
    // under the agreed capabilities.
    pump(port, g);

    Input in{data + 1, size - 1};
    bool broken = false; // raw bytes went out: the stream means nothing any more
    // One counter serves all requests that carry an id, so a control and a bulk request never
    // share one.
    std::uint64_t id = 1;
    // Each step uses up at least its operation byte, and 48 steps bound the time one input can
    // take.
    for (int steps = 0; in.left > 0 && steps < 48; ++steps) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
        case 0:
        case 1: { // a control request
            usb_redir_control_packet_header h{};
            // Half of the control requests are fixed to IN on endpoint 0, the usual way to read
            // descriptors; the others take any endpoint and direction.
            h.endpoint = op % 8 == 0 ? 0x80 : in.byte();
            h.requesttype = in.byte();
            h.request = in.byte();
            h.value = in.half();
            h.index = in.half();
            h.length = in.half();
            std::vector<std::uint8_t> out;
            if (!(h.endpoint & 0x80)) {
                out.resize(in.byte());
                for (auto &b : out)
                    b = in.byte();
                // The length drawn above is replaced, because the parser expects the header of an
                // OUT packet to match the data passed with it.
                h.length = std::uint16_t(out.size());
            } else {
                g.control_asked[id] = h.length;
            }
            usbredirparser_send_control_packet(p, id++, &h, out.empty() ? nullptr : out.data(),
                                               int(out.size()));
            break;
        }
        case 2:
        case 3: { // a bulk packet: a command block or IU, data out, or a request for data in or status
            usb_redir_bulk_packet_header h{};
            const std::uint8_t e = in.byte();
            const bool second = e & 1; // the UAS command or status pipe
            // For example, operation 2 with e = 7 goes to the UAS command pipe and operation 3
            // with e = 6 to the bulk-in pipe. Values from 200 up are used as the endpoint itself;
            // all of them have bit 0x80 set, so they take the IN branch below.
            h.endpoint = e >= 200      ? e
                         : op % 8 == 2 ? (second ? emu::usb::kUasCommandEndpoint : emu::usb::kBulkOutEndpoint)
                                       : (second ? emu::usb::kUasStatusEndpoint : emu::usb::kBulkInEndpoint);
            // The command pipe has no streams. Elsewhere 0 to 39 goes past the tags 1 to 32 made
            // below, so some streams match no command.
            h.stream_id = h.endpoint == emu::usb::kUasCommandEndpoint ? 0 : in.byte() % 40;
            std::vector<std::uint8_t> out;
            if (h.endpoint & 0x80) {
                const std::uint32_t length = in.half();
                h.length = std::uint16_t(length);
                g.bulk_asked[id] = length;
            } else {
                out.resize(in.byte() % 64);
                for (auto &b : out)
                    b = in.byte();
                // 31 bytes is the size of a Bulk-Only command block wrapper, and "USBC" its
                // signature. Random bytes would hardly ever hit it, so half the time it is filled
                // in. The deciding byte is taken from the input only when the size matches.
                if (out.size() == 31 && in.byte() & 1)
                    std::memcpy(out.data(), "USBC", 4);
                if (out.size() >= 32 && in.byte() & 1) { // a command IU on a tag with a stream
                    out[0] = 0x01;
                    out[2] = 0;
                    // Bytes 2 and 3 are the tag, high byte first. With byte 2 zero, a drawn value
                    // of 40 gives tag 1 + 40 % 32 = 9.
                    out[3] = std::uint8_t(1 + out[3] % 32);
                }
                h.length = std::uint16_t(out.size());
            }
            usbredirparser_send_bulk_packet(p, id++, &h, out.empty() ? nullptr : out.data(), int(out.size()));
            break;
        }
        case 4: {
            usb_redir_set_configuration_header h{};
            h.configuration = in.byte();
            usbredirparser_send_set_configuration(p, id++, &h);
            break;
        }
        case 5: {
            usb_redir_set_alt_setting_header h{};
            h.interface = in.byte();
            h.alt = in.byte();
            usbredirparser_send_set_alt_setting(p, id++, &h);
            break;
        }
        case 6:
            switch (in.byte() % 4) {
            case 0:
                usbredirparser_send_reset(p);
                break;
            case 1:
                // Aims at one of the last four ids: with id at 10, at 9 down to 6. That request
                // may be answered already or be of another kind. Early in a run the subtraction
                // can wrap to an id that was never sent.
                usbredirparser_send_cancel_data_packet(p, id - 1 - in.byte() % 4);
                break;
            case 2: {
                usb_redir_alloc_bulk_streams_header h{};
                // Either the same mask that the free request below uses, or input bits moved up by
                // 0 to 16 places, so that the upper half of the mask is reached too.
                h.endpoints = in.byte() & 1 ? 0x000a0004u : std::uint32_t(in.half()) << (in.byte() % 17);
                h.no_streams = in.byte();
                usbredirparser_send_alloc_bulk_streams(p, id++, &h);
                break;
            }
            default: {
                usb_redir_free_bulk_streams_header h{};
                h.endpoints = 0x000a0004u;
                usbredirparser_send_free_bulk_streams(p, id++, &h);
                break;
            }
            }
            break;
        case 7: { // raw bytes
            std::vector<std::uint8_t> raw(in.byte());
            for (auto &b : raw)
                b = in.byte();
            // Raw bytes bypass the parser, so its queued packets are written first to keep the
            // order of the steps.
            usbredirparser_do_write(p);
            // The stream counts as broken only when at least one byte went out; an empty or failed
            // send leaves the final checks in force.
            if (!raw.empty() && ::send(g.fd, raw.data(), raw.size(), MSG_NOSIGNAL) > 0)
                broken = true;
            break;
        }
        }
        // Each step is carried through before the next one. A restart that is due is then run at
        // its own deadline, without waiting for the clock.
        pump(port, g);
        // Restarts come back at once here: the guest never waits for them.
        if (port.deadline())
            port.on_timer(*port.deadline());
    }
    // Collects what the last step's timer may still have caused, before the answers are counted.
    pump(port, g);
    // Raw bytes can form packets that repeat an id, so the count per id proves something only on
    // an unbroken stream.
    if (!broken) {
        for (const auto &a : g.control_answers)
            check(a.second == 1, "a control request answered more than once");
        for (const auto &a : g.bulk_answers)
            check(a.second == 1, "a bulk packet answered more than once");
    }
    usbredirparser_destroy(g.parser);
    ::close(g.fd);
    return 0;
}
