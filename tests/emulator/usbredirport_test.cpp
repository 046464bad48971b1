// The usbredir glue of the front end against libusbredirparser in the
// virtual machine's role, over a unix socket: the order of the connect
// messages, control and bulk packets, held and cancelled requests, and a
// restart as disconnect and connect.
#include "emulator/usbredir/descriptors.h"
#include "emulator/usbredir/redirport.h"

#include <usbredirparser.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace
{

using Bytes = std::vector<std::uint8_t>;

// The virtual machine's side: records what the device sends.
struct Guest {
    int fd = -1;
    usbredirparser *parser = nullptr;
    std::vector<std::string> events; // "ep_info", "interface_info", "connect", "disconnect"
    // Overwritten by each connect message, so after a reconnect it describes the device that is on
    // the port now, not the first one.
    usb_redir_device_connect_header connect{};
    // One answer from the device. Only g_bulk fills endpoint and stream; control answers keep the
    // zeros.
    struct Reply {
        std::uint64_t id;
        std::uint8_t status;
        Bytes data;
        std::uint8_t endpoint = 0;
        std::uint32_t stream = 0;
    };
    // Both lists keep the order of arrival. The tests take control answers by position and bulk
    // answers by id, through bulk_reply, because held bulk requests can finish out of order.
    std::vector<Reply> control, bulk;
    std::uint8_t protocol = 0; // of the interface, as the last interface info gave it
    // Its arrays have 32 entries: index 0 to 15 for the out endpoints and 16 to 31 for the in
    // endpoints, so endpoint 0x81 is found at 16 + 1 = 17.
    usb_redir_ep_info_header ep{};
    std::vector<usb_redir_alt_setting_status_header> alt_status;
    std::vector<usb_redir_bulk_streams_status_header> streams_status;
};

Guest *guest(void *priv)
{
    return static_cast<Guest *>(priv);
}

// The parser takes 0 as "nothing to read now" and a negative value as an error. The socket is
// non-blocking, so EAGAIN is the ordinary empty case and gives 0; a read of 0 bytes means the port
// closed the connection and gives -1, as real errors do.
int g_read(void *priv, std::uint8_t *data, int count)
{
    const ssize_t r = ::read(guest(priv)->fd, data, static_cast<std::size_t>(count));
    if (r > 0)
        return static_cast<int>(r);
    return r < 0 && errno == EAGAIN ? 0 : -1;
}
// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE would
// end the whole test program. A short count is passed on as it is, and the parser keeps the rest
// for its next write.
int g_write(void *priv, std::uint8_t *data, int count)
{
    const ssize_t r = ::send(guest(priv)->fd, data, static_cast<std::size_t>(count), MSG_NOSIGNAL);
    if (r >= 0)
        return static_cast<int>(r);
    return errno == EAGAIN ? 0 : -1;
}
void g_log(void *, int, const char *) {}
void g_hello(void *, usb_redir_hello_header *) {}
void g_connect(void *priv, usb_redir_device_connect_header *h)
{
    guest(priv)->events.push_back("connect");
    guest(priv)->connect = *h;
}
void g_disconnect(void *priv)
{
    guest(priv)->events.push_back("disconnect");
}
void g_ep_info(void *priv, usb_redir_ep_info_header *h)
{
    guest(priv)->events.push_back("ep_info");
    guest(priv)->ep = *h;
}
// These checks run for each interface info, so also after a reconnect and after a change of
// alternate setting: there is one interface, of class 0x08 (mass storage), whatever its protocol.
void g_interface_info(void *priv, usb_redir_interface_info_header *h)
{
    guest(priv)->events.push_back("interface_info");
    EXPECT_EQ(h->interface_count, 1u);
    EXPECT_EQ(h->interface_class[0], 0x08);
    guest(priv)->protocol = h->interface_protocol[0];
}
void g_alt_status(void *priv, std::uint64_t, usb_redir_alt_setting_status_header *h)
{
    guest(priv)->alt_status.push_back(*h);
}
void g_streams_status(void *priv, std::uint64_t, usb_redir_bulk_streams_status_header *h)
{
    guest(priv)->streams_status.push_back(*h);
}
void g_config_status(void *, std::uint64_t, usb_redir_configuration_status_header *) {}
// The parser hands the data buffer over to the callback, which copies it and then gives it back to
// be freed. An answer without data comes as a null pointer with length 0, which makes an empty
// vector and leaves nothing to free.
void g_control(void *priv, std::uint64_t id, usb_redir_control_packet_header *h, std::uint8_t *data, int len)
{
    guest(priv)->control.push_back({id, h->status, Bytes(data, data + len)});
    if (data)
        usbredirparser_free_packet_data(guest(priv)->parser, data);
}
void g_bulk(void *priv, std::uint64_t id, usb_redir_bulk_packet_header *h, std::uint8_t *data, int len)
{
    guest(priv)->bulk.push_back({id, h->status, Bytes(data, data + len), h->endpoint, h->stream_id});
    if (data)
        usbredirparser_free_packet_data(guest(priv)->parser, data);
}

// Each test calls start first, queues requests with the senders below and then calls pump, which
// does the actual traffic. Port and guest share one thread, so nothing moves between two calls of
// pump and the records can be read without locks.
class RedirPortTest : public testing::Test
{
protected:
    void start(emu::EnclosureConfig config, emu::usb::TransportOptions transport = {})
    {
        // mkdtemp writes the unique name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char dir[] = "/tmp/usbredirportXXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        m_dir = dir;
        const std::string path = m_dir + "/d.sock";
        // Made before the guest's socket connects: connect on a unix socket fails when nobody
        // listens at the path yet.
        m_port = std::make_unique<emu::usb::RedirPort>(std::make_unique<emu::Enclosure>(std::move(config)),
                                                       path, nullptr, transport);

        m_guest.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path has 30 characters and a terminator, well within sun_path.
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::connect(m_guest.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::fcntl(m_guest.fd, F_SETFL, O_NONBLOCK);

        usbredirparser *p = usbredirparser_create();
        m_guest.parser = p;
        // Handed back as the first argument of each callback; guest() casts it to Guest again, so
        // it must point to a Guest and to nothing else.
        p->priv = &m_guest;
        p->log_func = g_log;
        p->read_func = g_read;
        p->write_func = g_write;
        p->hello_func = g_hello;
        p->device_connect_func = g_connect;
        p->device_disconnect_func = g_disconnect;
        p->ep_info_func = g_ep_info;
        p->interface_info_func = g_interface_info;
        p->configuration_status_func = g_config_status;
        p->control_packet_func = g_control;
        p->bulk_packet_func = g_bulk;
        p->alt_setting_status_func = g_alt_status;
        p->bulk_streams_status_func = g_streams_status;
        // A capability takes effect only when both sides announce it. The tests lean on several of
        // them: 32-bit bulk lengths for length_high in bulk_in, and bulk streams for the UAS test,
        // which in turn needs the packet sizes in the endpoint info.
        std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
        for (int cap :
             {usb_redir_cap_connect_device_version, usb_redir_cap_filter, usb_redir_cap_device_disconnect_ack,
              usb_redir_cap_ep_info_max_packet_size, usb_redir_cap_64bits_ids,
              usb_redir_cap_32bits_bulk_length, usb_redir_cap_bulk_streams})
            usbredirparser_caps_set_cap(caps, cap);
        // The callbacks have to be in place before this call, as it already queues the hello
        // message. Flags of 0 make this parser the guest's end; the USB host's end would need its
        // own flag.
        usbredirparser_init(p, "test guest", caps, USB_REDIR_CAPS_SIZE, 0);
        // Three events are one complete connect: endpoint info, interface info and the connect
        // itself. The pump also returns when they fail to come, which is why the tests check the
        // events themselves.
        pump([&] { return m_guest.events.size() >= 3; });
    }

    // Also runs when start stopped half way, hence the checks for a null parser, a descriptor of
    // -1 and an empty folder name. The folder goes last because rmdir removes only an empty one,
    // and the port's socket lives in it.
    void TearDown() override
    {
        if (m_guest.parser)
            usbredirparser_destroy(m_guest.parser);
        if (m_guest.fd >= 0)
            ::close(m_guest.fd);
        m_port.reset();
        if (!m_dir.empty())
            ::rmdir(m_dir.c_str());
    }

    // Moves messages both ways until `done` holds or nothing moves any more.
    void pump(const std::function<bool()> &done)
    {
        // Each poll without traffic costs 50 ms and 20 of them end the loop, so a pump whose
        // condition never holds takes about one second. Traffic does not set the count back. Tests
        // use such a pump to show that nothing is sent.
        for (int idle = 0; idle < 20 && !done();) {
            // The senders only queue their packets; this is where they go out, before the poll, so
            // that the port can see them in the same round.
            usbredirparser_do_write(m_guest.parser);
            // The port is asked for its descriptor in each round, so the loop follows it if the
            // descriptor changes.
            pollfd fds[2] = {{m_port->fd(), POLLIN, 0}, {m_guest.fd, POLLIN, 0}};
            // Asked for only when there is something to send. A socket with room is always
            // writable, so otherwise poll would return at once each time and the idle count would
            // never end the loop.
            if (m_port->wants_write())
                fds[0].events |= POLLOUT;
            if (::poll(fds, 2, 50) <= 0) {
                ++idle;
                continue;
            }
            if (fds[0].revents & (POLLIN | POLLHUP))
                m_port->on_readable();
            if (fds[0].revents & POLLOUT)
                m_port->on_writable();
            if (fds[1].revents & POLLIN)
                usbredirparser_do_read(m_guest.parser);
        }
    }

    // Sends the setup part only. The length is the most the guest will take, and the answer
    // arrives in g_control under the same id.
    void control_in(std::uint64_t id, std::uint8_t type, std::uint8_t request, std::uint16_t value,
                    std::uint16_t length)
    {
        usb_redir_control_packet_header h{};
        h.endpoint = 0x80;
        h.requesttype = type;
        h.request = request;
        h.value = value;
        h.length = length;
        usbredirparser_send_control_packet(m_guest.parser, id, &h, nullptr, 0);
    }
    void bulk_in(std::uint64_t id, std::uint32_t length)
    {
        usb_redir_bulk_packet_header h{};
        h.endpoint = emu::usb::kBulkInEndpoint;
        // The length travels in two halves: 0x12345 goes as 0x2345 here and 1 in length_high. The
        // lengths of 13 and 512 used below leave the high half at 0.
        h.length = static_cast<std::uint16_t>(length & 0xFFFF);
        h.length_high = static_cast<std::uint16_t>(length >> 16);
        usbredirparser_send_bulk_packet(m_guest.parser, id, &h, nullptr, 0);
    }
    // Sets only the low half of the length, so data must stay below 65536 bytes.
    void bulk_out(std::uint64_t id, Bytes data)
    {
        usb_redir_bulk_packet_header h{};
        h.endpoint = emu::usb::kBulkOutEndpoint;
        h.length = static_cast<std::uint16_t>(data.size());
        usbredirparser_send_bulk_packet(m_guest.parser, id, &h, data.data(), static_cast<int>(data.size()));
    }
    // Builds the 31-byte Bulk-Only command wrapper: signature, tag and data length of four bytes
    // each, the direction in byte 12, LUN 0 in byte 13, the CDB's length in byte 14 and the CDB
    // from byte 15. That leaves 16 bytes, so a longer CDB would write past the end. The numbers
    // are copied in host order and are right on the wire only on a little-endian machine.
    static Bytes cbw(std::uint32_t tag, std::uint32_t length, bool in, const Bytes &cdb)
    {
        Bytes b(31, 0);
        const std::uint32_t sig = 0x43425355;
        std::memcpy(b.data(), &sig, 4);
        std::memcpy(b.data() + 4, &tag, 4);
        std::memcpy(b.data() + 8, &length, 4);
        b[12] = in ? 0x80 : 0;
        b[14] = static_cast<std::uint8_t>(cdb.size());
        std::memcpy(b.data() + 15, cdb.data(), cdb.size());
        return b;
    }
    // Returns null while the request is unanswered, which is how the tests see that it is held.
    // The pointer goes into m_guest.bulk, so a later pump that adds an answer can make it invalid;
    // look the reply up again after pumping.
    const Guest::Reply *bulk_reply(std::uint64_t id) const
    {
        for (const auto &r : m_guest.bulk)
            if (r.id == id)
                return &r;
        return nullptr;
    }

    std::string m_dir;
    std::unique_ptr<emu::usb::RedirPort> m_port;
    Guest m_guest;
};

TEST_F(RedirPortTest, ConnectsInOrderAndAnswersControlAndBulkPackets)
{
    emu::EnclosureConfig config;
    config.bridge = false; // a stick: a disk with its medium
    config.link = emu::LinkSpeed::High;
    start(config);
    // The order matters to the guest: it has to know the endpoints and the interface by the time
    // the connect message makes the device appear.
    ASSERT_EQ(m_guest.events, (std::vector<std::string>{"ep_info", "interface_info", "connect"}));
    EXPECT_EQ(m_guest.protocol, 0x50);
    EXPECT_EQ(m_guest.connect.speed, usb_redir_speed_high);
    EXPECT_EQ(m_guest.connect.vendor_id, config.firmware_usb.vendor_id);

    // The high byte of the value is the descriptor type and the low byte its index: 0x0100 is type
    // 1, index 0.
    control_in(1, 0x80, 6, 0x0100, 64); // GET_DESCRIPTOR(device)
    control_in(2, 0x80, 6, 0x0700, 64); // an unknown descriptor type: stall
    pump([&] { return m_guest.control.size() == 2; });
    ASSERT_EQ(m_guest.control.size(), 2u);
    EXPECT_EQ(m_guest.control[0].status, usb_redir_success);
    // The guest allowed 64 bytes; equality shows that the shorter descriptor comes back at its own
    // size, without padding.
    EXPECT_EQ(m_guest.control[0].data,
              emu::usb::device_descriptor(config.firmware_usb, emu::LinkSpeed::High));
    EXPECT_EQ(m_guest.control[1].status, usb_redir_stall);

    // A bulk-in request before the command waits for its data.
    bulk_in(10, 512);
    // The condition never holds, so this runs until the line has been quiet for the full idle
    // count; only then does a missing answer mean that the request is held.
    pump([] { return false; });
    EXPECT_EQ(bulk_reply(10), nullptr);
    // INQUIRY for 36 bytes. The waiting request 10 takes the data and ends short, 36 of 512 bytes,
    // and request 12, queued behind it, takes the 13-byte status.
    bulk_out(11, cbw(5, 36, true, {0x12, 0, 0, 0, 36, 0}));
    bulk_in(12, 13);
    pump([&] { return bulk_reply(12) != nullptr; });
    ASSERT_NE(bulk_reply(11), nullptr);
    EXPECT_EQ(bulk_reply(11)->status, usb_redir_success);
    ASSERT_NE(bulk_reply(10), nullptr);
    EXPECT_EQ(bulk_reply(10)->data.size(), 36u);
    ASSERT_NE(bulk_reply(12), nullptr);
    ASSERT_EQ(bulk_reply(12)->data.size(), 13u);
    // The status wrapper is signature, tag and residue of four bytes each, 12 in all, so the
    // status is byte 12, the last one.
    EXPECT_EQ(bulk_reply(12)->data[12], 0) << "CSW status";

    // A held request that the guest cancels is answered as cancelled.
    bulk_in(20, 512);
    // Request and cancel go out back to back. No command is running, so nothing but the cancel can
    // complete request 20.
    usbredirparser_send_cancel_data_packet(m_guest.parser, 20);
    pump([&] { return bulk_reply(20) != nullptr; });
    ASSERT_NE(bulk_reply(20), nullptr);
    EXPECT_EQ(bulk_reply(20)->status, usb_redir_cancelled);
}

TEST_F(RedirPortTest, RestartIsADisconnectThenAConnectAfterTheDelay)
{
    emu::EnclosureConfig config; // no images: the boot ROM, which knows the restart
    config.link = emu::LinkSpeed::Super;
    // Five seconds, but the test never waits them out: pump does not call on_timer, so the device
    // can return only when the test itself passes in a time.
    config.timing.reenumeration_us = 5'000'000;
    start(config);
    ASSERT_EQ(m_guest.events.size(), 3u);
    EXPECT_EQ(m_guest.connect.speed, usb_redir_speed_super);
    EXPECT_EQ(m_guest.connect.product_id, config.rom_usb.product_id);

    Bytes cdb(16, 0);
    cdb[0] = 0xE3;
    cdb[4] = 0x30;
    cdb[12] = 1;
    // The wrapper announces one byte to the device, and the next packet supplies it. The status
    // can be read only after this data stage.
    bulk_out(1, cbw(9, 1, false, cdb));
    bulk_out(2, {0});
    bulk_in(3, 13);
    bulk_in(4, 13); // the device has left when this one arrives
    // Waits for both, since the disconnect and the failed request are separate messages and the
    // checks below need the two of them.
    pump([&] { return m_guest.events.size() >= 4 && bulk_reply(4); });
    ASSERT_NE(bulk_reply(3), nullptr);
    EXPECT_EQ(bulk_reply(3)->data.size(), 13u) << "the status goes out before the device leaves";
    ASSERT_NE(bulk_reply(4), nullptr);
    EXPECT_EQ(bulk_reply(4)->status, usb_redir_ioerror);
    EXPECT_TRUE(bulk_reply(4)->data.empty());
    ASSERT_EQ(m_guest.events.size(), 4u);
    EXPECT_EQ(m_guest.events[3], "disconnect");

    // Not back before the delay; back, on the bus again, once it has passed.
    ASSERT_TRUE(m_port->deadline().has_value());
    // The time is an argument, so one millisecond early can be tried exactly. The deadline has to
    // survive this call, as it is read again below.
    m_port->on_timer(*m_port->deadline() - std::chrono::milliseconds(1));
    pump([] { return false; });
    EXPECT_EQ(m_guest.events.size(), 4u);
    m_port->on_timer(*m_port->deadline());
    pump([&] { return m_guest.events.size() >= 7; });
    EXPECT_EQ(m_guest.events, (std::vector<std::string>{"ep_info", "interface_info", "connect", "disconnect",
                                                        "ep_info", "interface_info", "connect"}));
    // With the device back, no timer is pending; a deadline left over would have the caller's loop
    // wake for nothing.
    EXPECT_FALSE(m_port->deadline().has_value());
}

// The rig's replace request: the unit on the port leaves and, a moment
// later, the next one comes on the same port; a port with no unit waiting
// stalls the request and stays as it is.
TEST_F(RedirPortTest, ReplaceRequestPutsTheNextUnitOnThePort)
{
    emu::EnclosureConfig first; // no images: the boot ROM's identity
    first.link = emu::LinkSpeed::High;
    start(first);
    ASSERT_EQ(m_guest.events.size(), 3u);
    EXPECT_EQ(m_guest.connect.product_id, first.rom_usb.product_id);
    // A vendor request to the device without a data stage: the length stays 0 and the answer
    // carries only a status.
    const auto replace = [&](std::uint64_t id) {
        usb_redir_control_packet_header h{};
        h.endpoint = 0x00;
        h.requesttype = 0x40;
        h.request = emu::usb::kReplaceRequest;
        usbredirparser_send_control_packet(m_guest.parser, id, &h, nullptr, 0);
    };
    replace(1);
    pump([&] { return m_guest.control.size() == 1; });
    ASSERT_EQ(m_guest.control.size(), 1u);
    EXPECT_EQ(m_guest.control[0].status, usb_redir_stall);
    EXPECT_EQ(m_guest.events.size(), 3u);

    emu::EnclosureConfig second = first;
    // One higher is enough to tell the units apart in the connect message. The cast wraps 0xFFFF
    // to 0, which still differs.
    second.rom_usb.product_id = static_cast<std::uint16_t>(first.rom_usb.product_id + 1);
    m_port->add_replacement(std::make_unique<emu::Enclosure>(second));
    replace(2);
    // Waits for the disconnect alone, so the check for a second control answer holds only if that
    // answer came no later than the disconnect.
    pump([&] { return m_guest.events.size() >= 4; });
    ASSERT_EQ(m_guest.control.size(), 2u);
    EXPECT_EQ(m_guest.control[1].status, usb_redir_success) << "answered before the unit leaves";
    ASSERT_EQ(m_guest.events.size(), 4u);
    EXPECT_EQ(m_guest.events[3], "disconnect");
    ASSERT_TRUE(m_port->deadline().has_value());
    m_port->on_timer(*m_port->deadline());
    pump([&] { return m_guest.events.size() >= 7; });
    EXPECT_EQ(m_guest.events, (std::vector<std::string>{"ep_info", "interface_info", "connect", "disconnect",
                                                        "ep_info", "interface_info", "connect"}));
    // The same three messages come for any unit; only the product id shows that the new one is on
    // the port and not the first one again.
    EXPECT_EQ(m_guest.connect.product_id, second.rom_usb.product_id);
}

TEST_F(RedirPortTest, DropOffCancelsTheWaitingRequestAndStaysAway)
{
    emu::EnclosureConfig config;
    config.bridge = false;
    emu::CommandFault fault;
    fault.match.opcode = 0x00; // TEST UNIT READY
    fault.kind = emu::CommandFault::Kind::DeviceGone;
    config.faults.commands.push_back(fault);
    start(config);

    // This is the status read, queued ahead of its command, so that a request is waiting at the
    // moment the device goes.
    bulk_in(1, 13);
    pump([] { return false; });
    ASSERT_EQ(bulk_reply(1), nullptr);
    // No data stage: the wrapper's length is 0, so the device would go straight to the status if
    // the fault did not strike at this opcode.
    bulk_out(2, cbw(3, 0, false, {0x00, 0, 0, 0, 0, 0}));
    pump([&] { return m_guest.events.size() >= 4 && bulk_reply(1); });
    ASSERT_NE(bulk_reply(1), nullptr);
    EXPECT_EQ(bulk_reply(1)->status, usb_redir_cancelled) << "no status: the waiting request is cancelled";
    ASSERT_EQ(m_guest.events.size(), 4u);
    EXPECT_EQ(m_guest.events[3], "disconnect");
    EXPECT_FALSE(m_port->deadline().has_value()) << "a device that dropped off does not come back";
}

// A control-in answer never carries more bytes than the request's length,
// whatever the request: the short status and LUN answers are cut as the
// descriptors are.
TEST_F(RedirPortTest, ControlInAnswersAreCutToTheLengthAsked)
{
    emu::EnclosureConfig config;
    config.bridge = false;
    start(config);
    // Lengths are chosen below the size of the full answer: a two-byte status asked for with 0 or
    // 1, the one-byte LUN answer with 0, and the 18-byte device descriptor with 8.
    const struct {
        std::uint8_t type, request;
        std::uint16_t value, length;
    } requests[] = {
        {0x80, 0, 0, 0},      {0x80, 0, 0, 1},      // GET_STATUS(device)
        {0x82, 0, 0, 1},      {0x81, 0, 0, 0},      // GET_STATUS(endpoint, interface)
        {0xA1, 0xFE, 0, 0},                         // Get Max LUN
        {0x80, 6, 0x0100, 8}, {0x80, 6, 0x0200, 0}, // GET_DESCRIPTOR(device, configuration)
    };
    std::uint64_t id = 1;
    for (const auto &r : requests)
        control_in(id++, r.type, r.request, r.value, r.length);
    pump([&] { return m_guest.control.size() == std::size(requests); });
    ASSERT_EQ(m_guest.control.size(), std::size(requests));
    // Pairs answers with requests by position, which relies on control requests being answered in
    // the order they were sent. An empty answer to length 0 still has to be a success, not a
    // stall.
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        EXPECT_EQ(m_guest.control[i].status, usb_redir_success) << i;
        EXPECT_LE(m_guest.control[i].data.size(), requests[i].length) << i;
    }
}

// The host's uas driver: alternate setting 1, streams on the status and
// data pipes, the status and data requests of a tag before its command IU,
// answers on the tag's stream; a reset puts the interface back on Bulk-Only.
TEST_F(RedirPortTest, UasOnAlternateSettingOneWithStreams)
{
    emu::EnclosureConfig config;
    config.bridge = false;
    config.link = emu::LinkSpeed::Super;
    start(config);
    EXPECT_EQ(m_guest.protocol, 0x50) << "Bulk-Only until the host picks UAS";

    // Interface 0, alternate setting 1.
    usb_redir_set_alt_setting_header alt{0, 1};
    usbredirparser_send_set_alt_setting(m_guest.parser, 1, &alt);
    pump([&] { return !m_guest.alt_status.empty(); });
    ASSERT_EQ(m_guest.alt_status.size(), 1u);
    EXPECT_EQ(m_guest.alt_status[0].status, usb_redir_success);
    // The pump above waited only for the status, so the new interface and endpoint info must have
    // arrived by then for this and the following checks to hold.
    EXPECT_EQ(m_guest.protocol, 0x62);
    EXPECT_EQ(m_guest.ep.type[emu::usb::kUasCommandEndpoint], usb_redir_type_bulk);
    EXPECT_EQ(m_guest.ep.max_streams[emu::usb::kUasCommandEndpoint], 0u);
    EXPECT_EQ(m_guest.ep.max_streams[16 + (emu::usb::kUasStatusEndpoint & 0x0F)], emu::usb::kUasStreams);
    EXPECT_EQ(m_guest.ep.max_streams[16 + (emu::usb::kUasDataInEndpoint & 0x0F)], emu::usb::kUasStreams);
    EXPECT_EQ(m_guest.ep.max_streams[emu::usb::kUasDataOutEndpoint], emu::usb::kUasStreams);

    // The first number is a bit mask in the order of the endpoint info: 0x000a0004 has bits 2, 17
    // and 19 set, which are out endpoint 2 and in endpoints 1 and 3. The second is the number of
    // streams for each.
    usb_redir_alloc_bulk_streams_header streams{0x000a0004u, 32};
    usbredirparser_send_alloc_bulk_streams(m_guest.parser, 2, &streams);
    // 0x000a0014 adds bit 4, out endpoint 4. One endpoint without streams is enough for the
    // request to fail, though the other three support them.
    usb_redir_alloc_bulk_streams_header command{0x000a0014u, 32}; // the command pipe has none
    usbredirparser_send_alloc_bulk_streams(m_guest.parser, 3, &command);
    pump([&] { return m_guest.streams_status.size() == 2; });
    ASSERT_EQ(m_guest.streams_status.size(), 2u);
    EXPECT_EQ(m_guest.streams_status[0].status, usb_redir_success);
    EXPECT_EQ(m_guest.streams_status[0].no_streams, 32u);
    EXPECT_NE(m_guest.streams_status[1].status, usb_redir_success);

    // For in endpoints the length is what the guest asks for and no data goes along; for out
    // endpoints it has to equal the size of the data.
    const auto send = [&](std::uint64_t id, std::uint8_t ep, std::uint32_t stream, std::uint32_t length,
                          Bytes data) {
        usb_redir_bulk_packet_header h{};
        h.endpoint = ep;
        h.stream_id = stream;
        h.length = static_cast<std::uint16_t>(length);
        usbredirparser_send_bulk_packet(m_guest.parser, id, &h, data.empty() ? nullptr : data.data(),
                                        static_cast<int>(data.size()));
    };
    // A command IU: 0x01 in byte 0 is its type, bytes 2 and 3 hold the tag with the high byte
    // first, and the CDB starts at byte 16.
    Bytes iu(32, 0);
    iu[0] = 0x01;
    iu[3] = 7; // tag 7
    const Bytes inquiry{0x12, 0, 0, 0, 96, 0};
    std::copy(inquiry.begin(), inquiry.end(), iu.begin() + 16);
    send(10, emu::usb::kUasStatusEndpoint, 7, 96, {});
    send(11, emu::usb::kUasDataInEndpoint, 7, 96, {});
    send(12, emu::usb::kUasCommandEndpoint, 0, 32, iu);
    // The status is the last answer of a command, so the command's own completion and the data are
    // expected to be there once it has come.
    pump([&] { return bulk_reply(10) != nullptr; });
    ASSERT_NE(bulk_reply(12), nullptr);
    EXPECT_EQ(bulk_reply(12)->status, usb_redir_success);
    ASSERT_NE(bulk_reply(11), nullptr);
    EXPECT_EQ(bulk_reply(11)->stream, 7u);
    // The guest asked for 96 bytes, in the request and in the CDB; the inquiry data has 36, and
    // the short answer completes the request.
    EXPECT_EQ(bulk_reply(11)->data.size(), 36u);
    ASSERT_NE(bulk_reply(10), nullptr);
    EXPECT_EQ(bulk_reply(10)->stream, 7u);
    ASSERT_EQ(bulk_reply(10)->data.size(), 16u);
    EXPECT_EQ(bulk_reply(10)->data[0], 0x03) << "sense IU";
    EXPECT_EQ(bulk_reply(10)->data[3], 7);
    EXPECT_EQ(bulk_reply(10)->data[6], 0) << "good status";

    // A held request is cancelled by the guest, another by a port reset,
    // which puts the interface back on alternate setting 0.
    send(20, emu::usb::kUasStatusEndpoint, 8, 96, {});
    send(21, emu::usb::kUasStatusEndpoint, 9, 96, {});
    usbredirparser_send_cancel_data_packet(m_guest.parser, 20);
    pump([&] { return bulk_reply(20) != nullptr; });
    ASSERT_NE(bulk_reply(20), nullptr);
    EXPECT_EQ(bulk_reply(20)->status, usb_redir_cancelled);
    // The reset has no answer of its own; the test sees it through the cancelled request and the
    // fresh endpoint and interface info.
    usbredirparser_send_reset(m_guest.parser);
    pump([&] { return bulk_reply(21) != nullptr; });
    ASSERT_NE(bulk_reply(21), nullptr);
    EXPECT_EQ(bulk_reply(21)->status, usb_redir_cancelled);
    EXPECT_EQ(m_guest.protocol, 0x50);
    EXPECT_EQ(m_guest.ep.max_streams[16 + (emu::usb::kUasStatusEndpoint & 0x0F)], 0u);
    // Setting 0 has no command endpoint, so its entry must be marked invalid again and not keep
    // the type from setting 1.
    EXPECT_EQ(m_guest.ep.type[emu::usb::kUasCommandEndpoint], usb_redir_type_invalid);
}

TEST_F(RedirPortTest, PortKeptBulkOnlyRefusesTheUasSetting)
{
    emu::EnclosureConfig config;
    config.bridge = false;
    config.link = emu::LinkSpeed::Super;
    emu::usb::TransportOptions bulkOnly;
    bulkOnly.uas = false;
    start(config, bulkOnly);
    // 255 leaves the descriptor uncut, which the comparison below needs: it expects the whole
    // configuration as built without UAS.
    control_in(1, 0x80, 6, 0x0200, 255);
    usb_redir_set_alt_setting_header alt{0, 1};
    usbredirparser_send_set_alt_setting(m_guest.parser, 2, &alt);
    // The two answers land in different lists, so the pump waits until both have an entry.
    pump([&] { return !m_guest.alt_status.empty() && !m_guest.control.empty(); });
    ASSERT_EQ(m_guest.alt_status.size(), 1u);
    EXPECT_EQ(m_guest.alt_status[0].status, usb_redir_stall);
    ASSERT_EQ(m_guest.control.size(), 1u);
    EXPECT_EQ(m_guest.control[0].data, emu::usb::configuration_descriptor(emu::LinkSpeed::Super, false));
    // A refused setting must leave the interface as it was, still on Bulk-Only.
    EXPECT_EQ(m_guest.protocol, 0x50);
}

} // namespace
