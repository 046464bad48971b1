/*
 * Turns the command line into FrontEndOptions. parse_command_line() hands the text of each
 * --device to parse_device(), which splits it at commas and writes most values straight into the
 * port's configuration. Values that depend on other items are held back and applied after the
 * loop, so the order of items does not matter for them. The small parsers for numbers, command
 * matches and faults only return false, and parse_device() turns that into a message naming the
 * item. The first error ends parsing.
 */
#include "emulator/usbredir/options.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace emu::usb
{

// The keys and limits described here are enforced separately in parse_device() and its helpers, so
// a change on one side needs the same change on the other.
const char *const kUsage =
    "usage: mptool-emu-usbredir [--log FILE] --device ITEMS [--device ITEMS]...\n"
    "Serves each emulated enclosure on a unix socket for a virtual machine's usb-redir device.\n"
    "ITEMS, comma-separated:\n"
    "  socket=PATH            the socket to listen on (required)\n"
    "  name=TEXT              the enclosure's name in the log\n"
    "  link=usb3|usb2         link speed (default usb3)\n"
    "  uas=on|off             at super speed, offer UAS besides Bulk-Only (default on);\n"
    "                         off keeps the enclosure Bulk-Only\n"
    "  model=N                controller model 1..30 (default: the emulator's default)\n"
    "  golden=FILE normal=FILE  image files in the flash at first power-up\n"
    "  boot=normal|golden|rom which image the signature sector names (default: normal when\n"
    "                         there is a normal image, else golden, else the boot ROM)\n"
    "  page=FILE              the parameter page (upper half of the signature sector)\n"
    "  uuid=HEX trackid=HEX   IC UUID in eFuse, track-ID register\n"
    "  serial=TEXT            USB serial of the running firmware when the page sets none\n"
    "  disk=MiB               size of the disk behind the bridge (default 64)\n"
    "  maxtransfer=BYTES      what the largest-transfer query reports\n"
    "  timing=fast|realistic  the timing profile (default fast)\n"
    "  reenum=MS              re-enumeration delay after a restart\n"
    "  state=DIR              keep flash, eFuse and registers in DIR\n"
    "  fault=gone:OP[/CODE[/SUB]]:N[:back]  the device drops off the bus at the N-th matching\n"
    "                         command (and, with back, is plugged in again after the\n"
    "                         re-enumeration delay)\n"
    "  fault=hang:OP[/CODE[/SUB]]:N  the N-th matching command is taken and never answered\n"
    "                         (no data, no status) until the host resets the transport\n"
    "  fault=short:OP[/CODE[/SUB]]:N:BYTES[:COUNT]  the N-th matching command (and COUNT-1 more)\n"
    "                         sends only BYTES of its data-in answer, with good status\n"
    "  usbid=VVVV:PPPP        USB vendor and product ID (hex) shown in every boot mode\n"
    "  powercut=N[:BYTES][:never]    power lost at the N-th flash write\n"
    "  powercut=KIND:N[:seed=S][:never]  power lost during the N-th command of\n"
    "                                a kind (command flash program erase sector\n"
    "                                page efuse restart cdrom disk opal)\n"
    "  stick                  a USB stick that is no bridge; revision=, vendor=, product= set its INQUIRY\n"
    "A --device whose socket= an earlier one already names waits as that port's replacement:\n"
    "the vendor control request 0x40/0xF5 on the port takes the present enclosure off the bus\n"
    "and connects the next one in its place (another unit, another enumeration).\n";

namespace
{

// Replaces whatever the vector held. An empty file is read successfully and leaves it empty, which
// parse_device() later treats as no image given.
bool read_file(const std::string &path, std::vector<std::uint8_t> *bytes, std::string *error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// Accepts the text only if stoull() uses all of it: "12x" stops after 2 of 3 characters and fails.
// In base 16 a leading 0x is accepted too. The value may already be written when this returns
// false.
bool number(const std::string &text, int base, std::uint64_t *value)
{
    if (text.empty())
        return false;
    std::size_t used = 0;
    try {
        *value = std::stoull(text, &used, base);
    } catch (...) {
        // stoull() throws when there are no digits or the number does not fit; both count as a bad
        // number.
        return false;
    }
    return used == text.size();
}

// An empty part in the middle is kept, but one after a final separator is not: "a::b" gives three
// parts and "a:" gives one. An empty text gives none.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::stringstream ss(text);
    std::string part;
    while (std::getline(ss, part, sep))
        parts.push_back(part);
    return parts;
}

// Reads hexadecimal bytes in the order opcode, code, subcode. "1B/02" sets the first two to 0x1B
// and 0x02 and leaves the subcode as it was.
bool parse_match(const std::string &text, CommandMatch *match)
{
    const auto fields = split(text, '/');
    std::optional<std::uint8_t> *out[] = {&match->opcode, &match->code, &match->subcode};
    // The upper limit also keeps the index into the three output pointers in range.
    if (fields.empty() || fields.size() > 3)
        return false;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        std::uint64_t v = 0;
        if (!number(fields[i], 16, &v) || v > 0xFF)
            return false;
        *out[i] = static_cast<std::uint8_t>(v);
    }
    return true;
}

// hang:OP[/CODE[/SUB]]:N, a fault of the transport, not of the enclosure.
bool parse_hang(const std::string &value, TransportOptions *transport)
{
    const auto parts = split(value, ':');
    std::uint64_t n = 0;
    if (parts.size() != 3 || parts[0] != "hang" || !parse_match(parts[1], &transport->hang) ||
        !number(parts[2], 10, &n) || n == 0 || n > 0xFFFFFFFFu)
        return false;
    // There is room for one hang per port, so a later count replaces an earlier one, whereas the
    // faults in parse_fault() add up.
    transport->hang_nth = static_cast<std::uint32_t>(n);
    return true;
}

bool parse_fault(const std::string &value, FaultScript *faults)
{
    // gone:OP[/CODE[/SUB]]:N[:back] or short:OP[/CODE[/SUB]]:N:BYTES[:COUNT]
    const auto parts = split(value, ':');
    // The number of parts selects the form: "gone:1B:2:back" has four, "short:12:1:36:2" has five.
    // From here on the indexes used below are known to exist.
    const bool gone = (parts.size() == 3 || (parts.size() == 4 && parts[3] == "back")) && parts[0] == "gone";
    const bool short_data = (parts.size() == 4 || parts.size() == 5) && parts[0] == "short";
    if (!gone && !short_data)
        return false;
    // Filled in locally and appended only at the end, so a malformed fault leaves the list
    // unchanged.
    CommandFault f;
    f.kind = gone ? CommandFault::Kind::DeviceGone : CommandFault::Kind::ShortData;
    if (!parse_match(parts[1], &f.match))
        return false;
    std::uint64_t n = 0;
    if (!number(parts[2], 10, &n) || n == 0 || n > 0xFFFFFFFFu)
        return false;
    f.nth = static_cast<std::uint32_t>(n);
    if (short_data) {
        // Unlike N and COUNT, the byte count may be 0, for an answer without any data.
        if (!number(parts[3], 10, &n) || n > 0xFFFFFFFFu)
            return false;
        f.data_bytes = static_cast<std::uint32_t>(n);
        // Without COUNT the default of CommandFault stays in place.
        if (parts.size() == 5) {
            if (!number(parts[4], 10, &n) || n == 0 || n > 0xFFFFFFFFu)
                return false;
            f.count = static_cast<std::uint32_t>(n);
        }
    }
    // Four parts with "gone" can only mean that the last one is "back", as checked above.
    f.comes_back = gone && parts.size() == 4;
    faults->commands.push_back(f);
    return true;
}

bool parse_powercut(const std::string &value, FaultScript *faults)
{
    // Stored only after it parsed completely. A second powercut item replaces the first.
    PowerCut cut;
    if (!parse_power_cut(value, &cut))
        return false;
    faults->power_cut = cut;
    return true;
}

} // namespace

// On failure the port may be partly filled, so the caller must discard it. If a plain key is
// repeated, the last value wins.
bool parse_device(const std::string &text, PortOptions *port, std::string *error)
{
    EnclosureConfig &c = port->config;
    // Empty until the item appears, so that "not given" can be told apart from any given value
    // when the defaults are worked out after the loop.
    std::optional<std::string> boot;
    std::optional<std::uint64_t> reenum_ms;
    bool stick = false;
    std::optional<std::pair<std::uint16_t, std::uint16_t>> usbid;
    std::string revision = "5.00";
    // The split comes before anything else is looked at, so no value, not even a path, can contain
    // a comma.
    for (const std::string &item : split(text, ',')) {
        if (item.empty())
            continue;
        // Only the first '=' separates, so a value may contain more of them. Without one, the
        // whole item is the key and the value is empty, as for "stick".
        const auto eq = item.find('=');
        const std::string key = item.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        std::uint64_t v = 0;
        // Returns false itself, so a branch can report the item and leave in one statement.
        const auto bad = [&] {
            *error = "bad value in '" + item + "'";
            return false;
        };
        if (key == "socket") {
            port->socket_path = value;
        } else if (key == "name") {
            c.name = value;
        } else if (key == "link") {
            if (value != "usb2" && value != "usb3")
                return bad();
            c.link = value == "usb2" ? LinkSpeed::High : LinkSpeed::Super;
        } else if (key == "model") {
            // The range is checked before the cast to int, and a number that model_identity() has
            // no entry for is refused as well.
            const auto id =
                number(value, 10, &v) && v <= 30 ? model_identity(static_cast<int>(v)) : std::nullopt;
            if (!id)
                return bad();
            c.model = *id;
        } else if (key == "golden") {
            // read_file() has already written its own message, so bad() must not replace it here.
            if (!read_file(value, &c.golden_image, error))
                return false;
        } else if (key == "normal") {
            if (!read_file(value, &c.normal_image, error))
                return false;
        } else if (key == "page") {
            if (!read_file(value, &c.parameter_page, error))
                return false;
            if (c.parameter_page.size() > 2048)
                return bad();
        } else if (key == "boot") {
            if (value != "normal" && value != "golden" && value != "rom")
                return bad();
            boot = value;
        } else if (key == "uuid" || key == "trackid") {
            if (!number(value, 16, &v) || v > 0xFFFFFFFFu)
                return bad();
            (key == "uuid" ? c.ic_uuid : c.track_id) = static_cast<std::uint32_t>(v);
        } else if (key == "serial") {
            c.firmware_usb.serial = value;
        } else if (key == "disk") {
            if (!number(value, 10, &v) || v == 0 || v > (1u << 20))
                return bad();
            // MiB to bytes: 64 becomes 67108864, and the largest accepted value, 2^20, becomes
            // 2^40.
            c.disk_size = v << 20;
        } else if (key == "maxtransfer") {
            // The limit of 16 MiB equals BulkOnly::kMaxDataLength, so the reported maximum never
            // exceeds what a command block may ask for.
            if (!number(value, 10, &v) || v == 0 || v > (16u << 20))
                return bad();
            c.max_transfer = static_cast<std::uint32_t>(v);
        } else if (key == "timing") {
            if (value != "fast" && value != "realistic")
                return bad();
            // Replaces the whole profile, including the re-enumeration delay. That is why reenum
            // is held back: "reenum=50,timing=fast" must still end with 50 ms.
            c.timing = value == "fast" ? TimingProfile::fast() : TimingProfile::realistic();
        } else if (key == "reenum") {
            if (!number(value, 10, &v) || v > 600'000)
                return bad();
            reenum_ms = v;
        } else if (key == "state") {
            c.state_dir = value;
        } else if (key == "uas") {
            if (value != "on" && value != "off")
                return bad();
            port->transport.uas = value == "on";
        } else if (key == "fault") {
            // The prefix picks the parser, because a hang is stored with the transport options and
            // the other faults with the enclosure.
            if (value.rfind("hang:", 0) == 0 ? !parse_hang(value, &port->transport)
                                             : !parse_fault(value, &c.faults))
                return bad();
        } else if (key == "powercut") {
            if (!parse_powercut(value, &c.faults))
                return bad();
        } else if (key == "usbid") {
            const auto ids = split(value, ':');
            std::uint64_t vid = 0, pid = 0;
            // Each ID must be written with exactly four characters, so 1234:5 is refused.
            if (ids.size() != 2 || ids[0].size() != 4 || ids[1].size() != 4 || !number(ids[0], 16, &vid) ||
                !number(ids[1], 16, &pid))
                return bad();
            usbid = {static_cast<std::uint16_t>(vid), static_cast<std::uint16_t>(pid)};
        } else if (key == "stick") {
            // The key alone is enough; a value after it is ignored.
            stick = true;
        } else if (key == "revision") {
            if (value.size() != 4)
                return bad();
            // Takes effect only together with stick, while vendor and product below go into the
            // configuration directly.
            revision = value;
        } else if (key == "vendor") {
            c.inquiry_vendor = value;
        } else if (key == "product") {
            c.inquiry_product = value;
        } else {
            *error = "unknown item '" + key + "'";
            return false;
        }
    }
    if (port->socket_path.empty()) {
        *error = "a device needs socket=PATH";
        return false;
    }
    // Milliseconds to microseconds, written over the delay of whichever timing profile was chosen.
    if (reenum_ms)
        c.timing.reenumeration_us = *reenum_ms * 1000;
    // Both identities get the same pair, so the IDs do not change between the boot ROM and the
    // firmware.
    if (usbid) {
        c.rom_usb.vendor_id = c.firmware_usb.vendor_id = usbid->first;
        c.rom_usb.product_id = c.firmware_usb.product_id = usbid->second;
    }
    // Must come before the boot choice: with the images gone the default becomes "rom", and an
    // explicit boot=normal or boot=golden fails the checks below.
    if (stick) {
        c.bridge = false;
        c.model.product_revision = revision;
        c.golden_image.clear();
        c.normal_image.clear();
    }
    if (!boot)
        boot = !c.normal_image.empty() ? "normal" : !c.golden_image.empty() ? "golden" : "rom";
    // Checked only now because the image item may follow the boot item in the text.
    if (*boot == "normal" && c.normal_image.empty()) {
        *error = "boot=normal needs normal=FILE";
        return false;
    }
    if (*boot == "golden" && c.golden_image.empty()) {
        *error = "boot=golden needs golden=FILE";
        return false;
    }
    // For "rom" the boot source is left empty instead of naming a mode.
    if (*boot == "normal")
        c.boot_from = BootMode::Normal;
    else if (*boot == "golden")
        c.boot_from = BootMode::Golden;
    else
        c.boot_from.reset();
    return true;
}

// Expects the arguments without the program name. Ports are appended in command-line order, which
// decides which of two devices on the same socket comes first.
bool parse_command_line(const std::vector<std::string> &args, FrontEndOptions *options, std::string *error)
{
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string &a = args[i];
        // Checked once for both options, so the ++i in the branches below stays in range.
        if ((a == "--device" || a == "--log") && i + 1 >= args.size()) {
            *error = a + " needs a value";
            return false;
        }
        if (a == "--log") {
            options->log_path = args[++i];
        } else if (a == "--device") {
            // A fresh object for each device, so nothing set for one carries over to the next, and
            // a failed one is dropped.
            PortOptions port;
            if (!parse_device(args[++i], &port, error))
                return false;
            options->ports.push_back(std::move(port));
        } else {
            *error = "unknown argument '" + a + "'";
            return false;
        }
    }
    if (options->ports.empty()) {
        *error = "no --device given";
        return false;
    }
    return true;
}

} // namespace emu::usb
