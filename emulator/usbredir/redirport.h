// One emulated enclosure on a usbredir connection: listens on a unix socket,
// speaks the usb-host side of the usbredir protocol to the usb-redir device
// of a virtual machine, and presents the enclosure as a mass-storage device
// at the speed and with the identity it has now: Bulk-Only on alternate
// setting 0 and, at super speed unless the port is kept Bulk-Only, UAS with
// bulk streams on alternate setting 1 (the host's driver picks one).
//
// A port may hold replacements: the vendor request kReplaceRequest on the
// control endpoint takes the present enclosure off the bus and, a moment
// later, connects the next one on the same port, as if an operator had
// swapped the units (the test rig's way to put another device behind a
// name between two steps of the host).
//
// A restart of the enclosure is a disconnect and, after its re-enumeration
// delay, a connect with the identity and speed it comes back with. A power
// cut or a device that drops off the bus ends the command without status and
// disconnects; the enclosure comes back only if its script says so.
//
// Single-threaded: the program's poll loop calls it.
#pragma once

#include "emulator/enclosure.h"
#include "emulator/config.h"
#include "emulator/usbredir/bulkonly.h"
#include "emulator/usbredir/uas.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>

struct usbredirparser;
struct usb_redir_control_packet_header;
struct usb_redir_bulk_packet_header;
struct usb_redir_alloc_bulk_streams_header;

namespace emu::usb
{

// bmRequestType 0x40 (vendor, host to device, device), this bRequest.
constexpr std::uint8_t kReplaceRequest = 0xF5;

// How a port presents its enclosures.
struct TransportOptions {
    bool uas = true; // offer UAS at super speed
    // The hang fault: the `hang_nth`-th command matching `hang` (0: none) is
    // taken and never answered, so that the host's timeout and reset run.
    CommandMatch hang;
    std::uint32_t hang_nth = 0;
};

class RedirPort
{
public:
    using Clock = std::chrono::steady_clock;

    // Listens on `socket_path` (replacing a stale socket file). Throws
    // std::runtime_error when the socket cannot be made.
    RedirPort(std::unique_ptr<Enclosure> enclosure, std::string socket_path, std::FILE *log_file,
              TransportOptions transport = {});
    ~RedirPort();
    RedirPort(const RedirPort &) = delete;
    RedirPort &operator=(const RedirPort &) = delete;

    // The descriptor to poll and whether writing is wanted.
    int fd() const;
    bool wants_write() const;
    // Call when fd() is readable / writable.
    void on_readable();
    void on_writable();
    // The next moment on_timer() has work, if any.
    std::optional<Clock::time_point> deadline() const;
    void on_timer(Clock::time_point now);

    const std::string &name() const;
    const std::string &socket_path() const { return socket_path_; }

    // Queues an enclosure that takes the port on the replace request.
    void add_replacement(std::unique_ptr<Enclosure> enclosure);

    // --- called by the parser's callbacks ---
    void hello();
    void reset();
    void set_configuration(std::uint64_t id, std::uint8_t configuration);
    void get_configuration(std::uint64_t id);
    void set_alt_setting(std::uint64_t id, std::uint8_t interface, std::uint8_t alt);
    void get_alt_setting(std::uint64_t id, std::uint8_t interface);
    void cancel(std::uint64_t id);
    void alloc_streams(std::uint64_t id, const usb_redir_alloc_bulk_streams_header &h);
    void free_streams(std::uint64_t id, std::uint32_t endpoints);
    void control(std::uint64_t id, usb_redir_control_packet_header *header, std::uint8_t *data, int length);
    void bulk(std::uint64_t id, usb_redir_bulk_packet_header *header, std::uint8_t *data, int length);
    void disconnect_acknowledged();
    int read_socket(std::uint8_t *data, int count);
    int write_socket(std::uint8_t *data, int count);
    void log(const char *format, ...) __attribute__((format(printf, 2, 3)));

private:
    struct PendingIn {
        std::uint64_t id;
        std::uint32_t length;
        std::uint32_t stream_id;
    };

    void accept_connection();
    void close_connection();
    void start_parser();
    void flush();
    void send_interfaces();
    void connect_device();
    void disconnect_device();
    void replace_enclosure();
    void serve_pending_in();
    void answer_in(const PendingIn &in, std::uint8_t status, const std::uint8_t *data, std::uint32_t length);
    void after_command();
    void uas_bulk(std::uint64_t id, const usb_redir_bulk_packet_header &h, std::uint8_t *data, int length);
    void send_uas_completions();
    void end_held_requests();
    void start_transports();
    bool offers_uas() const { return transport_.uas && speed_ == LinkSpeed::Super; }
    bool hangs(const std::uint8_t *cdb, std::size_t length);
    bool control_request(const usb_redir_control_packet_header &h, std::vector<std::uint8_t> *reply);

    std::unique_ptr<Enclosure> enclosure_;
    std::string socket_path_;
    std::FILE *log_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    usbredirparser *parser_ = nullptr;
    bool peer_hello_ = false;
    bool connected_ = false;    // the device is attached on the virtual machine's side
    bool awaiting_ack_ = false; // a disconnect waits for the peer's acknowledgement
    LinkSpeed speed_ = LinkSpeed::High;
    TransportOptions transport_;
    std::uint32_t hang_seen_ = 0; // commands that matched the hang fault
    std::uint8_t alt_ = 0;        // the interface's alternate setting
    std::unique_ptr<BulkOnly> bot_;
    std::unique_ptr<Uas> uas_;
    std::deque<PendingIn> pending_in_;
    std::optional<Clock::time_point> reattach_at_;
    std::deque<std::unique_ptr<Enclosure>> replacements_;
    bool replace_requested_ = false; // answered; the swap follows the reply
    bool replacing_ = false;         // reattach_at_ brings the replacement on
};

} // namespace emu::usb
