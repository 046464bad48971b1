/*
 * Presents an emulated USB enclosure to a virtual machine over a Unix stream socket, taking the
 * usb-host role of the usbredir protocol. Bytes read from the socket go into usbredirparser, whose
 * C callbacks pass each message to the port; the port asks the Bulk-Only or the UAS transport, as
 * alt_ selects, and queues answers that flush() writes out. The device is announced once the
 * peer's hello has come, no return is scheduled and no disconnect awaits its acknowledgement. The
 * transports are built at each connect and dropped at each disconnect, while the enclosure
 * outlives connections.
 */
#include "emulator/usbredir/redirport.h"

#include "emulator/usbredir/descriptors.h"

#include <usbredirparser.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace emu::usb
{

namespace
{

// The pointer is the one start_parser() stores in parser_->priv. The destructor destroys the
// parser through close_connection(), so callbacks do not outlive the port they point at.
RedirPort *port(void *priv)
{
    return static_cast<RedirPort *>(priv);
}

// One clock for the log lines of every port.
const RedirPort::Clock::time_point g_started = RedirPort::Clock::now();

void cb_log(void *priv, int level, const char *msg)
{
    // usbredirparser numbers its levels from severe to verbose, so this keeps errors and warnings
    // and drops info and debug output.
    if (level <= usbredirparser_warning)
        port(priv)->log("usbredir: %s", msg);
}
// The parser takes a positive result as a byte count, 0 as nothing to read now and a negative one
// as an I/O error; read_socket() maps read() onto that.
int cb_read(void *priv, std::uint8_t *data, int count)
{
    return port(priv)->read_socket(data, count);
}
int cb_write(void *priv, std::uint8_t *data, int count)
{
    return port(priv)->write_socket(data, count);
}
void cb_hello(void *priv, usb_redir_hello_header *)
{
    port(priv)->hello();
}
void cb_reset(void *priv)
{
    port(priv)->reset();
}
void cb_set_configuration(void *priv, std::uint64_t id, usb_redir_set_configuration_header *h)
{
    port(priv)->set_configuration(id, h->configuration);
}
void cb_get_configuration(void *priv, std::uint64_t id)
{
    port(priv)->get_configuration(id);
}
void cb_set_alt_setting(void *priv, std::uint64_t id, usb_redir_set_alt_setting_header *h)
{
    port(priv)->set_alt_setting(id, h->interface, h->alt);
}
void cb_get_alt_setting(void *priv, std::uint64_t id, usb_redir_get_alt_setting_header *h)
{
    port(priv)->get_alt_setting(id, h->interface);
}
void cb_cancel(void *priv, std::uint64_t id)
{
    port(priv)->cancel(id);
}
void cb_control(void *priv, std::uint64_t id, usb_redir_control_packet_header *h, std::uint8_t *data, int len)
{
    port(priv)->control(id, h, data, len);
}
void cb_bulk(void *priv, std::uint64_t id, usb_redir_bulk_packet_header *h, std::uint8_t *data, int len)
{
    port(priv)->bulk(id, h, data, len);
}
void cb_alloc_streams(void *priv, std::uint64_t id, usb_redir_alloc_bulk_streams_header *h)
{
    port(priv)->alloc_streams(id, *h);
}
void cb_free_streams(void *priv, std::uint64_t id, usb_redir_free_bulk_streams_header *h)
{
    port(priv)->free_streams(id, h->endpoints);
}
void cb_disconnect_ack(void *priv)
{
    port(priv)->disconnect_acknowledged();
}
// The parser hands ownership of the malloc'ed rule array to this callback, so it is freed here
// although the rules are not applied.
void cb_filter_filter(void *, usbredirfilter_rule *rules, int)
{
    std::free(rules);
}

// Messages a usb-host never expects from its peer; the parser still needs a
// handler for each, and those carrying data must give it back.
void cb_ignore(void *) {}
void cb_ignore_connect(void *, usb_redir_device_connect_header *) {}
void cb_ignore_interface_info(void *, usb_redir_interface_info_header *) {}
void cb_ignore_ep_info(void *, usb_redir_ep_info_header *) {}
void cb_ignore_configuration_status(void *, std::uint64_t, usb_redir_configuration_status_header *) {}
void cb_ignore_alt_setting_status(void *, std::uint64_t, usb_redir_alt_setting_status_header *) {}
void cb_ignore_start_iso(void *, std::uint64_t, usb_redir_start_iso_stream_header *) {}
void cb_ignore_stop_iso(void *, std::uint64_t, usb_redir_stop_iso_stream_header *) {}
void cb_ignore_iso_status(void *, std::uint64_t, usb_redir_iso_stream_status_header *) {}
void cb_ignore_start_int(void *, std::uint64_t, usb_redir_start_interrupt_receiving_header *) {}
void cb_ignore_stop_int(void *, std::uint64_t, usb_redir_stop_interrupt_receiving_header *) {}
void cb_ignore_int_status(void *, std::uint64_t, usb_redir_interrupt_receiving_status_header *) {}
void cb_ignore_streams_status(void *, std::uint64_t, usb_redir_bulk_streams_status_header *) {}
void cb_ignore_start_bulk_recv(void *, std::uint64_t, usb_redir_start_bulk_receiving_header *) {}
void cb_ignore_stop_bulk_recv(void *, std::uint64_t, usb_redir_stop_bulk_receiving_header *) {}
void cb_ignore_bulk_recv_status(void *, std::uint64_t, usb_redir_bulk_receiving_status_header *) {}

// The parser of the port whose callback runs; set while a port drives it.
thread_local usbredirparser *t_parser = nullptr;
// The payload belongs to the callback, so dropping the packet without this free would leak it.
// t_parser is set here because on_readable() fills it around usbredirparser_do_read(), the call
// that dispatches packets.
void cb_free_iso(void *, std::uint64_t, usb_redir_iso_packet_header *, std::uint8_t *data, int)
{
    usbredirparser_free_packet_data(t_parser, data);
}
void cb_free_interrupt(void *, std::uint64_t, usb_redir_interrupt_packet_header *, std::uint8_t *data, int)
{
    usbredirparser_free_packet_data(t_parser, data);
}
void cb_free_buffered(void *, std::uint64_t, usb_redir_buffered_bulk_packet_header *, std::uint8_t *data, int)
{
    usbredirparser_free_packet_data(t_parser, data);
}

// Joins the two halves of a 32-bit length: length 0x2000 with length_high 1 gives 0x12000, or
// 73728 bytes. The high half carries data only when both sides announced the 32-bit bulk length
// capability.
std::uint32_t bulk_length(const usb_redir_bulk_packet_header &h)
{
    return static_cast<std::uint32_t>(h.length) | (static_cast<std::uint32_t>(h.length_high) << 16);
}

// The endpoint bits of usbredir's masks: OUT endpoints 0..15, IN 16..31.
constexpr std::uint32_t endpoint_bit(std::uint8_t endpoint)
{
    // Address 0x81 gives bit 16 + 1 = 17, and address 0x02 gives bit 2.
    return 1u << ((endpoint & 0x80 ? 16 : 0) + (endpoint & 0x0F));
}
// The command endpoint is left out on purpose of the mask test in alloc_streams(): a request that
// names it is refused, in line with the 0 streams send_interfaces() reports for it.
constexpr std::uint32_t kStreamEndpoints =
    endpoint_bit(kUasStatusEndpoint) | endpoint_bit(kUasDataInEndpoint) | endpoint_bit(kUasDataOutEndpoint);

} // namespace

// Opens the listening socket or throws. The destructor does not run for a constructor that throws,
// so each failure after socket() has to close the descriptor itself.
RedirPort::RedirPort(std::unique_ptr<Enclosure> enclosure, std::string socket_path, std::FILE *log_file,
                     TransportOptions transport)
    : enclosure_(std::move(enclosure)), socket_path_(std::move(socket_path)), log_(log_file),
      transport_(transport)
{
    sockaddr_un addr{};
    // The comparison is >= because the terminating NUL must fit too: with Linux's 108-byte
    // sun_path the longest usable path has 107 characters. It comes before socket(), so this throw
    // leaves nothing open.
    if (socket_path_.size() >= sizeof addr.sun_path)
        throw std::runtime_error("socket path too long: " + socket_path_);
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0)
        throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    addr.sun_family = AF_UNIX;
    // The extra byte copies the NUL. The unlink that follows removes a socket file left by an
    // earlier run, which would otherwise make bind() fail with EADDRINUSE.
    std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size() + 1);
    ::unlink(socket_path_.c_str());
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 1) != 0) {
        // The text is taken before close(), which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(listen_fd_);
        throw std::runtime_error("cannot listen on " + socket_path_ + ": " + why);
    }
    log("listening on %s (%s)", socket_path_.c_str(), enclosure_->present() ? "on the bus" : "off the bus");
}

// Closes the connection without sending a disconnect message; the peer just sees the end of the
// stream. The socket file is removed as well, since closing the descriptor leaves it in the file
// system.
RedirPort::~RedirPort()
{
    close_connection();
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(socket_path_.c_str());
    }
}

const std::string &RedirPort::name() const
{
    return enclosure_->config().name;
}

// Takes printf arguments and does nothing without a log file. A message longer than 1023
// characters is cut, and every line is flushed so the log is current even if the process dies.
void RedirPort::log(const char *format, ...)
{
    if (!log_)
        return;
    const double t = std::chrono::duration<double>(Clock::now() - g_started).count();
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(log_, "[%8.3f] %s: %s\n", t, name().c_str(), line);
    std::fflush(log_);
}

// The descriptor to poll changes with the state, so it must be asked for again after each event.
// While a virtual machine is connected the listening socket is not reported, which limits the port
// to one peer at a time.
int RedirPort::fd() const
{
    return conn_fd_ >= 0 ? conn_fd_ : listen_fd_;
}

bool RedirPort::wants_write() const
{
    return parser_ && usbredirparser_has_data_to_write(parser_) > 0;
}

// Either accepts a peer or lets the parser consume what has arrived. The callbacks run inside
// usbredirparser_do_read(), so one call can change the alternate setting, run commands or
// disconnect the device.
void RedirPort::on_readable()
{
    if (conn_fd_ < 0) {
        accept_connection();
        return;
    }
    t_parser = parser_;
    const int r = usbredirparser_do_read(parser_);
    t_parser = nullptr;
    // This is the -1 of read_socket(): end of file or a hard error. After close_connection() fd()
    // returns the listening socket again, so a new peer can connect.
    if (r == usbredirparser_read_io_error) {
        log("the virtual machine closed the connection");
        close_connection();
        return;
    }
    // A parse error is only logged; the connection stays open.
    if (r != 0)
        log("usbredir parse error %d", r);
    flush();
}

void RedirPort::on_writable()
{
    flush();
}

// Writes queued messages until the queue is empty or the socket is full. In the second case
// wants_write() stays true, and on_writable() continues from there.
void RedirPort::flush()
{
    while (parser_ && usbredirparser_has_data_to_write(parser_) > 0) {
        // usbredirparser_do_write() returns 0 both when it has written everything and when
        // write_socket() reported a full socket, hence the second look at the queue below. A
        // nonzero result is a real write error.
        if (usbredirparser_do_write(parser_) != 0) {
            log("write to the virtual machine failed");
            close_connection();
            return;
        }
        if (usbredirparser_has_data_to_write(parser_) > 0)
            return; // the socket is full: poll for writable
    }
}

void RedirPort::accept_connection()
{
    // Non-blocking mode makes read_socket() and write_socket() get EAGAIN instead of stalling the
    // caller on a slow peer.
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    // The peer may have gone before it was accepted; conn_fd_ stays -1 and the port keeps
    // listening.
    if (fd < 0)
        return;
    conn_fd_ = fd;
    log("virtual machine connected");
    start_parser();
    // Sends the hello message that usbredirparser_init() has queued.
    flush();
}

// Builds a fresh parser for each connection, since capabilities and half-read messages belong to
// one peer. The callbacks are in place before usbredirparser_init(), which starts the protocol.
void RedirPort::start_parser()
{
    parser_ = usbredirparser_create();
    parser_->priv = this;
    parser_->log_func = cb_log;
    parser_->read_func = cb_read;
    parser_->write_func = cb_write;
    parser_->device_connect_func = cb_ignore_connect;
    parser_->device_disconnect_func = cb_ignore;
    parser_->reset_func = cb_reset;
    parser_->interface_info_func = cb_ignore_interface_info;
    parser_->ep_info_func = cb_ignore_ep_info;
    parser_->set_configuration_func = cb_set_configuration;
    parser_->get_configuration_func = cb_get_configuration;
    parser_->configuration_status_func = cb_ignore_configuration_status;
    parser_->set_alt_setting_func = cb_set_alt_setting;
    parser_->get_alt_setting_func = cb_get_alt_setting;
    parser_->alt_setting_status_func = cb_ignore_alt_setting_status;
    parser_->start_iso_stream_func = cb_ignore_start_iso;
    parser_->stop_iso_stream_func = cb_ignore_stop_iso;
    parser_->iso_stream_status_func = cb_ignore_iso_status;
    parser_->start_interrupt_receiving_func = cb_ignore_start_int;
    parser_->stop_interrupt_receiving_func = cb_ignore_stop_int;
    parser_->interrupt_receiving_status_func = cb_ignore_int_status;
    parser_->alloc_bulk_streams_func = cb_alloc_streams;
    parser_->free_bulk_streams_func = cb_free_streams;
    parser_->bulk_streams_status_func = cb_ignore_streams_status;
    parser_->cancel_data_packet_func = cb_cancel;
    parser_->control_packet_func = cb_control;
    parser_->bulk_packet_func = cb_bulk;
    parser_->iso_packet_func = cb_free_iso;
    parser_->interrupt_packet_func = cb_free_interrupt;
    parser_->hello_func = cb_hello;
    parser_->filter_reject_func = cb_ignore;
    parser_->filter_filter_func = cb_filter_filter;
    parser_->device_disconnect_ack_func = cb_disconnect_ack;
    parser_->start_bulk_receiving_func = cb_ignore_start_bulk_recv;
    parser_->stop_bulk_receiving_func = cb_ignore_stop_bulk_recv;
    parser_->bulk_receiving_status_func = cb_ignore_bulk_recv_status;
    parser_->buffered_bulk_packet_func = cb_free_buffered;

    // A capability takes effect only if the peer announces it too. Bulk streams depend on the
    // endpoint packet size capability, so the two must stay together.
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    usbredirparser_caps_set_cap(caps, usb_redir_cap_connect_device_version);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_filter);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_device_disconnect_ack);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_ep_info_max_packet_size);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_64bits_ids);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_32bits_bulk_length);
    usbredirparser_caps_set_cap(caps, usb_redir_cap_bulk_streams);
    // The usb_host flag tells the parser that this side owns the device, which decides the
    // messages it accepts and the ones it may send.
    usbredirparser_init(parser_, "mptool emulated enclosure", caps, USB_REDIR_CAPS_SIZE,
                        usbredirparser_fl_usb_host);
}

// Safe to repeat, as each resource is tested before it is released. Held requests are dropped
// unanswered because their ids mean nothing to the next peer. reattach_at_, replacing_ and the
// replacements are kept, so a scheduled return still happens with no peer or with a new one.
void RedirPort::close_connection()
{
    if (parser_) {
        usbredirparser_destroy(parser_);
        parser_ = nullptr;
    }
    if (conn_fd_ >= 0) {
        ::close(conn_fd_);
        conn_fd_ = -1;
    }
    peer_hello_ = false;
    connected_ = false;
    awaiting_ack_ = false;
    pending_in_.clear();
    bot_.reset();
    uas_.reset();
}

int RedirPort::read_socket(std::uint8_t *data, int count)
{
    const ssize_t r = ::read(conn_fd_, data, static_cast<std::size_t>(count));
    if (r > 0)
        return static_cast<int>(r);
    if (r < 0 && (errno == EAGAIN || errno == EINTR))
        return 0;
    // read() returns 0 at end of file, but the parser would take 0 as nothing to read yet, so it
    // has to become an error here.
    return -1; // end of file or error
}

int RedirPort::write_socket(std::uint8_t *data, int count)
{
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by default
    // end the whole process.
    const ssize_t r = ::send(conn_fd_, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
    if (r >= 0)
        return static_cast<int>(r);
    if (errno == EAGAIN || errno == EINTR)
        return 0;
    return -1;
}

// If a return is still scheduled, the hello is only noted and on_timer() connects the device
// later.
void RedirPort::hello()
{
    peer_hello_ = true;
    if (enclosure_->present() && !reattach_at_)
        connect_device();
}

// Describes the interface as alt_ and speed_ have it now, so both must be set before the call.
// usbredir wants the endpoint message first, then the interface message, and both before the
// device connect.
void RedirPort::send_interfaces()
{
    usb_redir_ep_info_header ep{};
    // Zero is usbredir's code for a control endpoint, so the zeroed array would announce 32
    // control endpoints; unused entries must be marked invalid.
    std::memset(ep.type, usb_redir_type_invalid, sizeof ep.type);
    const std::uint16_t control = control_max_packet(speed_);
    const std::uint16_t bulk = bulk_max_packet(speed_);
    ep.type[0] = ep.type[16] = usb_redir_type_control;
    ep.max_packet_size[0] = ep.max_packet_size[16] = control;
    const auto add = [&](std::uint8_t address, std::uint32_t streams) {
        // Same layout as endpoint_bit(): OUT endpoints at 0 to 15, IN endpoints at 16 to 31, so
        // 0x81 lands at index 17.
        const int i = (address & 0x80 ? 16 : 0) + (address & 0x0F);
        ep.type[i] = usb_redir_type_bulk;
        ep.max_packet_size[i] = bulk;
        ep.max_streams[i] = streams;
    };
    // The endpoints of the alternate setting in use.
    if (alt_ == 1) {
        add(kUasCommandEndpoint, 0);
        add(kUasStatusEndpoint, kUasStreams);
        add(kUasDataInEndpoint, kUasStreams);
        add(kUasDataOutEndpoint, kUasStreams);
    } else {
        add(kBulkOutEndpoint, 0);
        add(kBulkInEndpoint, 0);
    }
    usbredirparser_send_ep_info(parser_, &ep);

    usb_redir_interface_info_header info{};
    info.interface_count = 1;
    info.interface[0] = 0;
    // The USB codes for mass storage with the SCSI command set; the protocol code below tells UAS
    // (0x62) from Bulk-Only (0x50).
    info.interface_class[0] = 0x08;
    info.interface_subclass[0] = 0x06;
    info.interface_protocol[0] = alt_ == 1 ? 0x62 : 0x50;
    usbredirparser_send_interface_info(parser_, &info);
}

// Several events can make the device ready: the hello, the timer and the disconnect
// acknowledgement. Each calls this method, and the guard lets only the one that completes the
// conditions through, so an early or repeated call does nothing.
void RedirPort::connect_device()
{
    if (!parser_ || !peer_hello_ || connected_ || awaiting_ack_)
        return;
    // Speed, alternate setting and transports come first because send_interfaces() derives packet
    // sizes and endpoints from them.
    speed_ = enclosure_->link_speed();
    const UsbIdentity id = enclosure_->usb_identity();
    alt_ = 0;
    start_transports();
    send_interfaces();
    usb_redir_device_connect_header h{};
    h.speed = speed_ == LinkSpeed::Super ? usb_redir_speed_super : usb_redir_speed_high;
    h.vendor_id = id.vendor_id;
    h.product_id = id.product_id;
    h.device_version_bcd = id.bcd_device;
    usbredirparser_send_device_connect(parser_, &h);
    connected_ = true;
    log("connect %04x:%04x %s speed%s, serial '%s', mode %d", id.vendor_id, id.product_id,
        speed_ == LinkSpeed::Super ? "super" : "high", offers_uas() ? " (Bulk-Only and UAS)" : "",
        id.serial.c_str(), static_cast<int>(enclosure_->mode()));
    flush();
}

// Takes the device off the bus and schedules its return if the enclosure says it comes back. It
// also works without a peer: then nothing is sent, but the timer is still set.
void RedirPort::disconnect_device()
{
    if (connected_ && parser_) {
        // The held requests are answered before the disconnect message and while the transports
        // still exist.
        end_held_requests();
        usbredirparser_send_device_disconnect(parser_);
        // A peer without this capability sends no acknowledgement; waiting for one would block
        // connect_device() for the rest of the connection.
        awaiting_ack_ = usbredirparser_peer_has_cap(parser_, usb_redir_cap_device_disconnect_ack) != 0;
        flush();
    }
    connected_ = false;
    bot_.reset();
    uas_.reset();
    if (enclosure_->returning()) {
        reattach_at_ = Clock::now() + std::chrono::microseconds(enclosure_->reattach_delay_us());
        log("disconnect; back in %llu us", static_cast<unsigned long long>(enclosure_->reattach_delay_us()));
    } else {
        log("disconnect; stays away");
    }
}

void RedirPort::add_replacement(std::unique_ptr<Enclosure> enclosure)
{
    replacements_.push_back(std::move(enclosure));
}

// Swaps in the next replacement. The queue must not be empty, which control_request() checks
// before it sets replace_requested_.
void RedirPort::replace_enclosure()
{
    if (connected_ && parser_) {
        end_held_requests();
        usbredirparser_send_device_disconnect(parser_);
        awaiting_ack_ = usbredirparser_peer_has_cap(parser_, usb_redir_cap_device_disconnect_ack) != 0;
        flush();
    }
    connected_ = false;
    // Both transports were built on *enclosure_, so they go before the assignment below destroys
    // the old unit. The name is copied for the same reason.
    bot_.reset();
    uas_.reset();
    const std::string gone = enclosure_->config().name;
    enclosure_ = std::move(replacements_.front());
    replacements_.pop_front();
    // Tells on_timer() that a different unit arrives, so it connects without asking the enclosure
    // to reattach().
    replacing_ = true;
    reattach_at_ = Clock::now() + std::chrono::milliseconds(300);
    log("replaced: %s leaves, %s comes on the port", gone.c_str(), enclosure_->config().name.c_str());
}

// If the return is still scheduled, on_timer() will connect. If the timer has already fired,
// connect_device() was turned away by awaiting_ack_, and the connection is made here instead.
void RedirPort::disconnect_acknowledged()
{
    awaiting_ack_ = false;
    if (!reattach_at_ && enclosure_->present())
        connect_device();
}

// Empty when nothing is scheduled; otherwise the time at which on_timer() has work to do.
std::optional<RedirPort::Clock::time_point> RedirPort::deadline() const
{
    return reattach_at_;
}

// Calls before the deadline have no effect, so it may be called on every wake-up.
void RedirPort::on_timer(Clock::time_point now)
{
    if (!reattach_at_ || now < *reattach_at_)
        return;
    // Cleared first, because hello() and disconnect_acknowledged() refuse to connect while it is
    // set, and one of them may have to finish the job.
    reattach_at_.reset();
    if (replacing_) {
        replacing_ = false;
        connect_device();
        return;
    }
    if (!enclosure_->reattach()) {
        log("stays off the bus after its restart");
        return;
    }
    connect_device(); // now, or once the peer has acknowledged the disconnect
}

// The hook captures this, and both transports share it, so the count in hang_seen_ runs across
// them. A null uas_ means the device does not offer UAS; set_alt_setting() relies on that.
void RedirPort::start_transports()
{
    const auto hang = [this](const std::uint8_t *cdb, std::size_t length) { return hangs(cdb, length); };
    bot_ = std::make_unique<BulkOnly>(*enclosure_, hang);
    uas_ = offers_uas() ? std::make_unique<Uas>(*enclosure_, hang) : nullptr;
    pending_in_.clear();
}

// Picks out the one command that is to hang: the hang_nth that matches. With hang_nth 2 the first
// match raises hang_seen_ to 1 and runs normally, the second raises it to 2 and hangs, and later
// ones stop at the first test. The count is not reset by a disconnect or a swap.
bool RedirPort::hangs(const std::uint8_t *cdb, std::size_t length)
{
    const CommandMatch &m = transport_.hang;
    if (transport_.hang_nth == 0 || length == 0 || hang_seen_ >= transport_.hang_nth)
        return false;
    // Code and subcode are bytes 4 and 5 of the E2 and E3 commands only. If either is set, another
    // opcode cannot match, whatever those bytes hold; fields left unset match everything.
    const bool vendor = cdb[0] == 0xE2 || cdb[0] == 0xE3;
    if ((m.opcode && *m.opcode != cdb[0]) || (m.code && (!vendor || length < 5 || *m.code != cdb[4])) ||
        (m.subcode && (!vendor || length < 6 || *m.subcode != cdb[5])))
        return false;
    if (++hang_seen_ != transport_.hang_nth)
        return false;
    log("command %02x hangs: no data, no status", cdb[0]);
    return true;
}

// Every request the device holds ends as cancelled (a disconnect, a reset, a
// new alternate setting).
void RedirPort::end_held_requests()
{
    for (const auto &in : pending_in_)
        answer_in(in, usb_redir_cancelled, nullptr, 0);
    pending_in_.clear();
    if (uas_) {
        // The reset comes first, then the completions it leaves are sent, while uas_ and the
        // parser still exist.
        uas_->reset();
        send_uas_completions();
    }
}

void RedirPort::reset()
{
    // A port reset of a new enumeration, or the host's recovery: the device
    // is back on alternate setting 0 and the transports start over.
    if (!bot_)
        return;
    bot_->reset();
    if (uas_) {
        uas_->reset();
        send_uas_completions();
    }
    // The peer still has the endpoint table of setting 1 and needs the new one; on setting 0
    // nothing has changed.
    if (alt_ != 0) {
        alt_ = 0;
        send_interfaces();
    }
    flush();
}

void RedirPort::set_configuration(std::uint64_t id, std::uint8_t configuration)
{
    if (bot_)
        bot_->reset();
    if (uas_) {
        uas_->reset();
        send_uas_completions();
    }
    // Setting a configuration puts interfaces back on alternate setting 0, and the peer gets the
    // matching endpoints before the status.
    alt_ = 0;
    send_interfaces();
    usb_redir_configuration_status_header h{};
    // Values 0 and 1 are accepted; any other, such as 2, is answered with a stall.
    h.status = configuration <= 1 ? usb_redir_success : usb_redir_stall;
    h.configuration = configuration;
    usbredirparser_send_configuration_status(parser_, id, &h);
    flush();
}

void RedirPort::get_configuration(std::uint64_t id)
{
    usb_redir_configuration_status_header h{};
    h.status = usb_redir_success;
    h.configuration = 1;
    usbredirparser_send_configuration_status(parser_, id, &h);
    flush();
}

void RedirPort::set_alt_setting(std::uint64_t id, std::uint8_t interface, std::uint8_t alt)
{
    // alt 1 needs uas_, which exists only if the device offers UAS. connected_ also vouches for
    // bot_, used below: connect_device() creates it before setting the flag, and both disconnect
    // paths clear the flag before dropping it.
    const bool ok = connected_ && interface == 0 && (alt == 0 || (alt == 1 && uas_));
    if (ok) {
        // The held requests belong to the endpoints of the old setting, so they end before alt_
        // changes.
        end_held_requests();
        bot_->reset();
        alt_ = alt;
        log("interface 0 alternate setting %u (%s)", alt, alt == 1 ? "UAS" : "Bulk-Only");
    }
    // Sent on a refusal too, when it describes the setting that stays in force.
    send_interfaces();
    usb_redir_alt_setting_status_header h{};
    h.status = ok ? usb_redir_success : usb_redir_stall;
    h.interface = interface;
    h.alt = alt;
    usbredirparser_send_alt_setting_status(parser_, id, &h);
    flush();
}

void RedirPort::get_alt_setting(std::uint64_t id, std::uint8_t interface)
{
    usb_redir_alt_setting_status_header h{};
    h.status = interface == 0 ? usb_redir_success : usb_redir_stall;
    h.interface = interface;
    h.alt = alt_;
    usbredirparser_send_alt_setting_status(parser_, id, &h);
    flush();
}

// Only judges the request and keeps no record of it, since each bulk packet carries its own stream
// id. A mask that includes the command endpoint, an empty mask or a count of 1 is refused.
void RedirPort::alloc_streams(std::uint64_t id, const usb_redir_alloc_bulk_streams_header &a)
{
    usb_redir_bulk_streams_status_header h{};
    h.endpoints = a.endpoints;
    h.no_streams = a.no_streams;
    // Streams exist on the UAS status and data pipes, as many as their
    // companions offer.
    const bool ok = connected_ && alt_ == 1 && a.endpoints != 0 && (a.endpoints & ~kStreamEndpoints) == 0 &&
                    a.no_streams >= 2 && a.no_streams <= kUasStreams;
    h.status = ok ? usb_redir_success : usb_redir_inval;
    log("%u streams on endpoints %08x: %s", a.no_streams, a.endpoints, ok ? "allocated" : "refused");
    usbredirparser_send_bulk_streams_status(parser_, id, &h);
    flush();
}

// No allocation was recorded, so there is nothing to undo and the answer is success.
void RedirPort::free_streams(std::uint64_t id, std::uint32_t endpoints)
{
    usb_redir_bulk_streams_status_header h{};
    h.endpoints = endpoints;
    h.no_streams = 0;
    h.status = usb_redir_success;
    usbredirparser_send_bulk_streams_status(parser_, id, &h);
    flush();
}

// Looks among the UAS requests first, then among the held Bulk-Only reads. An id found in neither,
// for instance one already answered, gets no reply.
void RedirPort::cancel(std::uint64_t id)
{
    if (uas_ && uas_->cancel(id)) {
        send_uas_completions();
        flush();
        return;
    }
    for (auto it = pending_in_.begin(); it != pending_in_.end(); ++it) {
        if (it->id == id) {
            // Copied because erase() destroys the element that answer_in() still needs.
            const PendingIn in = *it;
            pending_in_.erase(it);
            answer_in(in, usb_redir_cancelled, nullptr, 0);
            flush();
            return;
        }
    }
}

// Returns true for success, with any data in *reply, and false for a stall; control() builds the
// answer from that. The tests run in order, and the broad feature test further down relies on the
// endpoint halt being handled before it.
bool RedirPort::control_request(const usb_redir_control_packet_header &h, std::vector<std::uint8_t> *reply)
{
    const std::uint8_t type = h.requesttype;
    const std::uint8_t request = h.request;
    if (type == 0x80 && request == 6) { // GET_DESCRIPTOR
        // The high byte of the value is the descriptor type and the low byte its index: 0x0302
        // asks for type 3, index 2.
        const auto d =
            get_descriptor(enclosure_->usb_identity(), speed_, static_cast<std::uint8_t>(h.value >> 8),
                           static_cast<std::uint8_t>(h.value & 0xFF), h.length, transport_.uas);
        if (!d)
            return false;
        *reply = *d;
        return true;
    }
    if ((type & 0x80) && request == 0 && (type & 0x60) == 0) { // GET_STATUS
        std::uint8_t status = 0;
        // Recipient 2 is an endpoint. Only the Bulk-Only transport is asked for halts, so on
        // alternate setting 1 the answer stays 0.
        if ((type & 0x1F) == 2 && bot_ && alt_ == 0)
            status = bot_->halted(static_cast<std::uint8_t>(h.index)) ? 1 : 0;
        else if ((type & 0x1F) == 0)
            status = 1; // self-powered
        *reply = {status, 0};
        return true;
    }
    if (type == 0x02 && request == 1 && h.value == 0) { // CLEAR_FEATURE(ENDPOINT_HALT)
        if (bot_ && alt_ == 0)
            bot_->clear_halt(static_cast<std::uint8_t>(h.index));
        return true;
    }
    // Masking the direction bit leaves standard requests to the device, an interface or an
    // endpoint. They succeed without any effect.
    if ((type & 0x7F) <= 0x02 && (request == 1 || request == 3)) // other features: U1/U2, remote wake-up
        return true;
    if (type == 0x00 && (request == 0x30 || request == 0x31)) // SET_SEL, SET_ISOCH_DELAY
        return true;
    if (type == 0x40 && request == kReplaceRequest) { // the rig's swap of the unit on this port
        if (replacements_.empty())
            return false;
        // Only a flag: swapping here would disconnect the device before this request had its
        // answer. control() does the swap once the answer is out.
        replace_requested_ = true;
        return true;
    }
    // The reply is the highest unit number, so 0 means a single logical unit.
    if (type == 0xA1 && request == 0xFE) { // Get Max LUN
        *reply = {0};
        return true;
    }
    if (type == 0x21 && request == 0xFF) { // Bulk-Only Mass Storage Reset
        // The class reset belongs to Bulk-Only, so it stalls while UAS is selected.
        if (alt_ != 0)
            return false;
        if (bot_)
            bot_->reset();
        return true;
    }
    return false;
}

void RedirPort::control(std::uint64_t id, usb_redir_control_packet_header *header, std::uint8_t *data, int)
{
    // The answer reuses the request's header, so the peer gets its own endpoint, request, value
    // and index back; only status and length change.
    usb_redir_control_packet_header h = *header;
    std::vector<std::uint8_t> reply;
    const bool ok = connected_ && control_request(h, &reply);
    if (data)
        usbredirparser_free_packet_data(parser_, data);
    h.status = ok ? usb_redir_success : usb_redir_stall;
    if (h.endpoint & 0x80) {
        // Never more than the request's length: the short answers (status,
        // LUN) are cut as the descriptors are.
        if (!ok)
            reply.clear();
        else if (reply.size() > h.length)
            reply.resize(h.length);
        // A status request with length 1 has a two-byte reply cut to one byte, and the header
        // reports 1.
        h.length = static_cast<std::uint16_t>(reply.size());
        usbredirparser_send_control_packet(parser_, id, &h, reply.empty() ? nullptr : reply.data(),
                                           static_cast<int>(reply.size()));
    } else {
        // For an OUT request the length in the answer is the number of bytes taken: all of them on
        // success, none on a stall.
        if (!ok)
            h.length = 0;
        usbredirparser_send_control_packet(parser_, id, &h, nullptr, 0);
    }
    serve_pending_in(); // a cleared halt may let a held request go
    flush();
    // Comes last so that the peer has been sent the answer before the unit leaves.
    if (replace_requested_) {
        replace_requested_ = false;
        replace_enclosure();
    }
}

// Sends the one answer to a Bulk-Only read. A length of 0x12000 is split into 0x2000 and 1. The
// parser copies the payload into its queue, so the caller may release the buffer on return, and
// the const_cast only suits its signature.
void RedirPort::answer_in(const PendingIn &in, std::uint8_t status, const std::uint8_t *data,
                          std::uint32_t length)
{
    usb_redir_bulk_packet_header h{};
    h.endpoint = kBulkInEndpoint;
    h.status = status;
    h.length = static_cast<std::uint16_t>(length & 0xFFFF);
    h.length_high = static_cast<std::uint16_t>(length >> 16);
    h.stream_id = in.stream_id;
    usbredirparser_send_bulk_packet(parser_, in.id, &h, const_cast<std::uint8_t *>(data),
                                    static_cast<int>(length));
}

// Routes by alternate setting. On Bulk-Only, an IN request may wait in pending_in_ until the
// transport has data or status for it, while an OUT request is answered at once.
void RedirPort::bulk(std::uint64_t id, usb_redir_bulk_packet_header *header, std::uint8_t *data, int length)
{
    usb_redir_bulk_packet_header h = *header;
    if (alt_ == 1 && uas_ && connected_) {
        uas_bulk(id, h, data, length);
        return;
    }
    if (h.endpoint & 0x80) {
        if (data)
            usbredirparser_free_packet_data(parser_, data);
        const PendingIn in{id, bulk_length(h), h.stream_id};
        if (!connected_ || !bot_) {
            answer_in(in, usb_redir_ioerror, nullptr, 0); // a late request: the device has gone
        } else if (h.endpoint != kBulkInEndpoint) {
            answer_in(in, usb_redir_stall, nullptr, 0);
        } else {
            // Reads are served in the order they came, so a new one queues behind those already
            // held.
            pending_in_.push_back(in);
            serve_pending_in();
        }
        flush();
        return;
    }
    // Stall is the preset answer for an OUT packet to any endpoint other than the bulk OUT one.
    BulkOnly::Reply r = BulkOnly::Reply::Stall;
    if (connected_ && bot_ && h.endpoint == kBulkOutEndpoint)
        r = bot_->bulk_out(data, static_cast<std::size_t>(length));
    if (data)
        usbredirparser_free_packet_data(parser_, data);
    // A refusal by a connected device is a stall; with no device on the bus it is an I/O error.
    h.status = r == BulkOnly::Reply::Accepted ? usb_redir_success
               : connected_                   ? usb_redir_stall
                                              : usb_redir_ioerror;
    if (r != BulkOnly::Reply::Accepted)
        h.length = h.length_high = 0;
    usbredirparser_send_bulk_packet(parser_, id, &h, nullptr, 0);
    // Follows the answer to the OUT packet, so its completion is queued ahead of any data, status
    // or disconnect the command leads to.
    after_command();
    flush();
}

// Hands one packet to the UAS transport, then sends whatever that completed, which may include
// requests submitted earlier.
void RedirPort::uas_bulk(std::uint64_t id, const usb_redir_bulk_packet_header &h, std::uint8_t *data,
                         int length)
{
    const bool in = (h.endpoint & 0x80) != 0;
    // An IN request carries no payload, so its size is what the peer asks for; for OUT it is the
    // payload received.
    const std::uint32_t n = in ? bulk_length(h) : static_cast<std::uint32_t>(std::max(length, 0));
    // The check for 8 bytes covers the reads of bytes 4, 6 and 7. The tag is big-endian: bytes 01
    // and 02 make 258.
    if (h.endpoint == kUasCommandEndpoint && data && n >= 8 && data[0] == uas::kTaskManagementIu)
        log("task management function %02x for tag %u", data[4], (data[6] << 8) | data[7]);
    // The buffer is freed right after this call, so submit() has to take what it needs from it
    // before returning.
    uas_->submit(id, h.endpoint, h.stream_id, in ? nullptr : data, n);
    if (data)
        usbredirparser_free_packet_data(parser_, data);
    if (uas_->device_left()) {
        log("left the bus inside a command: no status");
        disconnect_device();
        return;
    }
    send_uas_completions();
    flush();
    // This departure follows a status, so the completions are sent and flushed first;
    // device_left() above is the case where no status goes out.
    if (uas_->leaving_after_status())
        disconnect_device();
}

// Needs uas_ and the parser to exist. It only queues the messages; flush() is left to the caller.
void RedirPort::send_uas_completions()
{
    for (const Uas::Completion &c : uas_->take()) {
        usb_redir_bulk_packet_header h{};
        h.endpoint = c.endpoint;
        h.stream_id = c.stream;
        h.status = c.status == Uas::Completion::Success ? usb_redir_success
                   : c.status == Uas::Completion::Stall ? usb_redir_stall
                                                        : usb_redir_cancelled;
        // A successful OUT of 4096 bytes reports 4096 in the header but sends no payload; a
        // stalled or cancelled request reports 0.
        const std::uint32_t n = c.status == Uas::Completion::Success ? c.length : 0;
        h.length = static_cast<std::uint16_t>(n & 0xFFFF);
        h.length_high = static_cast<std::uint16_t>(n >> 16);
        const bool in = (c.endpoint & 0x80) != 0;
        usbredirparser_send_bulk_packet(parser_, c.id, &h,
                                        in && n > 0 ? const_cast<std::uint8_t *>(c.data.data()) : nullptr,
                                        in ? static_cast<int>(n) : 0);
    }
}

// The device may have left while it ran the command. If not, the command may have produced the
// data or status that a held read is waiting for.
void RedirPort::after_command()
{
    if (bot_ && bot_->device_left()) {
        log("left the bus inside a command: no status");
        disconnect_device();
        return;
    }
    serve_pending_in();
}

// Offers the oldest held read to the transport and goes on until the queue is empty or the
// transport has nothing to send. A read leaves the queue only when there is a reply for it.
void RedirPort::serve_pending_in()
{
    while (bot_ && !pending_in_.empty()) {
        const PendingIn in = pending_in_.front();
        auto reply = bot_->bulk_in(in.length);
        if (!reply)
            break; // held until there is something to send
        pending_in_.pop_front();
        if (reply->kind == BulkOnly::InReply::Stall)
            answer_in(in, usb_redir_stall, nullptr, 0);
        else
            answer_in(in, usb_redir_success, reply->data.data(),
                      static_cast<std::uint32_t>(reply->data.size()));
        // The status just queued was the last thing the device sends. It is flushed before the
        // disconnect, which cancels the remaining reads and drops bot_, so the loop must not go
        // on.
        if (bot_->leaving_after_status()) {
            flush();
            disconnect_device();
            return;
        }
    }
}

} // namespace emu::usb
