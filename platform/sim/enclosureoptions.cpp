/*
 * Turns the key=value options of one line entry into an emulator configuration. Defaults come
 * first, then the options in the order written, and last the firmware images, because they need
 * the chip id of the model finally chosen. Small parsers for numbers, boot modes, command matches
 * and fault scripts return false on malformed text, and that travels up to enclosure_config, which
 * words the error with the line number.
 */
#include "platform/sim/enclosureoptions.h"

#include "platform/sim/demofirmware.h"

#include <cstdlib>
#include <sstream>

namespace sim
{

// The old version also goes into the golden image, even when the normal image is the current one.
const std::uint32_t kCurrentFirmwareVersion[5] = {2, 4, 0, 0, 20261201};
const std::uint32_t kOldFirmwareVersion[5] = {1, 9, 3, 0, 20250315};

namespace
{

constexpr std::uint32_t kNormalAddress = 0x020000;
constexpr std::uint32_t kGoldenAddress = 0x200000;

std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string part;
    std::istringstream in(s);
    while (std::getline(in, part, sep))
        out.push_back(part);
    // getline yields nothing after a final separator, so the empty last field is added here: "a:"
    // gives "a" and "", and the field counts checked by callers stay exact. An empty string gives
    // no fields.
    if (!s.empty() && s.back() == sep)
        out.emplace_back();
    return out;
}

bool number(const std::string &s, int base, std::uint64_t max, std::uint64_t *value)
{
    // strtoull would accept a minus sign and wrap the value around, so signs are refused first.
    // Eighteen decimal digits fit in 64 bits; hex digits that overflow make strtoull return its
    // largest value, which exceeds every max passed in this code.
    if (s.empty() || s.size() > 18 || s[0] == '-' || s[0] == '+')
        return false;
    char *end = nullptr;
    const unsigned long long v = std::strtoull(s.c_str(), &end, base);
    if (*end || v > max)
        return false;
    *value = v;
    return true;
}

std::uint32_t uuid_from_name(const std::string &name)
{
    // This is the 32-bit FNV-1a hash, so the same name gives the same UUID in every run. The cast
    // to unsigned char keeps bytes above 0x7F from being sign-extended into the upper bits. A
    // result of all ones is replaced by a fixed value.
    std::uint32_t h = 0x811C9DC5u;
    for (char c : name)
        h = (h ^ static_cast<unsigned char>(c)) * 0x01000193u;
    return h == 0xFFFFFFFFu ? 0x12345678u : h;
}

bool boot_mode(const std::string &s, std::optional<emu::BootMode> *mode)
{
    if (s == "rom")
        *mode = emu::BootMode::Rom;
    else if (s == "golden")
        *mode = emu::BootMode::Golden;
    else if (s == "normal")
        *mode = emu::BootMode::Normal;
    else
        return false;
    return true;
}

bool command_match(const std::string &s, emu::CommandMatch *m)
{
    if (s == "any")
        return true;
    const auto parts = split(s, '/');
    if (parts.empty() || parts.size() > 3)
        return false;
    // All parts are parsed before the match is touched. "a3/c" sets opcode 0xA3 and code 0x0C and
    // leaves the subcode at its default, as "any" does for all three.
    std::uint64_t v[3] = {};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (!number(parts[i], 16, 0xFF, &v[i]))
            return false;
    }
    m->opcode = static_cast<std::uint8_t>(v[0]);
    if (parts.size() > 1)
        m->code = static_cast<std::uint8_t>(v[1]);
    if (parts.size() > 2)
        m->subcode = static_cast<std::uint8_t>(v[2]);
    return true;
}

// The first field and the field count pick the form, and a form that matches decides the result
// alone. Commands, restarts and read-back corruptions accumulate over repeated options, while a
// later power cut or page-half loss replaces the earlier one. Occurrence numbers count from 1, so
// 0 is refused.
bool fault(const std::string &text, emu::FaultScript *script)
{
    const auto f = split(text, ':');
    std::uint64_t n = 0, v = 0;
    if (f.size() >= 4 && f.size() <= 5 && f[0] == "command") {
        emu::CommandFault c;
        if (!command_match(f[1], &c.match) || !number(f[2], 10, 0xFFFFFFFF, &n) || n == 0)
            return false;
        c.nth = static_cast<std::uint32_t>(n);
        if (f[3] == "status")
            c.kind = emu::CommandFault::Kind::Status;
        else if (f[3] == "general")
            c.kind = emu::CommandFault::Kind::GeneralFailure;
        else if (f[3] == "io")
            c.kind = emu::CommandFault::Kind::IoDeviceError;
        else if (f[3] == "gone")
            c.kind = emu::CommandFault::Kind::DeviceGone;
        else if (f[3].compare(0, 6, "short=") == 0 && number(f[3].substr(6), 10, 0xFFFFFFFF, &v)) {
            // The byte count is stored at once because v is reused for the repeat count below.
            // Zero is accepted here, unlike for the counts.
            c.kind = emu::CommandFault::Kind::ShortData;
            c.data_bytes = static_cast<std::uint32_t>(v);
        } else
            return false;
        if (f.size() == 5) {
            if (!number(f[4], 10, 0xFFFFFFFF, &v) || v == 0)
                return false;
            c.count = static_cast<std::uint32_t>(v);
        }
        script->commands.push_back(c);
        return true;
    }
    if (f.size() >= 2 && f[0] == "powercut") {
        emu::PowerCut p;
        // Nine characters, "powercut:", are cut off and the rest is passed on whole, since it has
        // its own forms. At least two fields guarantee that the text is that long.
        if (!emu::parse_power_cut(text.substr(9), &p))
            return false;
        script->power_cut = p;
        return true;
    }
    if (f.size() == 3 && f[0] == "pagehalf") {
        emu::PageHalfLoss p;
        if (!number(f[1], 10, 0xFFFFFFFF, &n) || n == 0)
            return false;
        p.nth_flash_write = static_cast<std::uint32_t>(n);
        if (f[2] == "erased")
            p.kind = emu::PageHalfLoss::Kind::Erased;
        else if (f[2] == "garbled")
            p.kind = emu::PageHalfLoss::Kind::Garbled;
        else
            return false;
        script->page_half_loss = p;
        return true;
    }
    if (f.size() == 3 && f[0] == "restart") {
        emu::RestartFault r;
        if (!number(f[1], 10, 0xFFFFFFFF, &n) || n == 0)
            return false;
        r.nth_restart = static_cast<std::uint32_t>(n);
        if (f[2] == "never")
            r.never = true;
        else if (!boot_mode(f[2], &r.comes_back_as))
            return false;
        script->restarts.push_back(r);
        return true;
    }
    if (f.size() == 4 && f[0] == "corrupt") {
        emu::ReadbackCorruption c;
        std::uint64_t len = 0, times = 0;
        // The offset is always hex, but the length is read with base 0, where the prefix decides:
        // 0x100 is 256, 100 is a hundred and 010 is octal 8.
        if (!number(f[1], 16, 0xFFFFFFFF, &v) || !number(f[2], 0, 0xFFFFFFFF, &len) ||
            !number(f[3], 10, 0xFFFFFFFF, &times) || len == 0 || times == 0)
            return false;
        c.flash_offset = static_cast<std::uint32_t>(v);
        c.length = static_cast<std::uint32_t>(len);
        c.times = static_cast<std::uint32_t>(times);
        script->readback.push_back(c);
        return true;
    }
    return false;
}

bool enclosure_option(const std::string &key, const std::string &value, emu::EnclosureConfig *c,
                      std::string *firmware)
{
    std::uint64_t v = 0;
    if (key == "model") {
        if (!number(value, 10, 99, &v))
            return false;
        auto m = emu::model_identity(static_cast<int>(v));
        if (!m)
            return false;
        c->model = *m;
        return true;
    }
    if (key == "firmware") {
        if (value != "current" && value != "old" && value != "golden" && value != "none")
            return false;
        *firmware = value;
        return true;
    }
    if (key == "opal") {
        // Starting from a fresh OpalConfig lets a later opal= replace an earlier one: "lockedout"
        // followed by "yes" leaves no lockout behind.
        c->opal = emu::OpalConfig();
        if (value == "no")
            return true;
        c->opal.present = true;
        if (value == "lockedout")
            c->opal.locked_out = true;
        else if (value == "foreign")
            c->opal.foreign_owner = true;
        else if (value != "yes")
            return false;
        return true;
    }
    if (key == "uuid" || key == "trackid") {
        if (!number(value, 16, 0xFFFFFFFF, &v))
            return false;
        (key == "uuid" ? c->ic_uuid : c->track_id) = static_cast<std::uint32_t>(v);
        return true;
    }
    if (key == "link") {
        if (value != "usb3" && value != "usb2")
            return false;
        c->link = value == "usb3" ? emu::LinkSpeed::Super : emu::LinkSpeed::High;
        return true;
    }
    if (key == "maxtransfer" || key == "flash") {
        // Both fields hold 32 bits, so a size of 4 GiB is already refused.
        if (!parse_size(value, &v) || v > 0xFFFFFFFF)
            return false;
        (key == "flash" ? c->flash_capacity : c->max_transfer) = static_cast<std::uint32_t>(v);
        return true;
    }
    if (key == "flashid") {
        if (value.size() != 8 || !number(value, 16, 0xFFFFFFFF, &v))
            return false;
        // The first two digits become byte 0: 12345678 is stored as 0x12, 0x34, 0x56, 0x78, with
        // shifts of 24, 16, 8 and 0.
        for (int i = 0; i < 4; ++i)
            c->flash_id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
        return true;
    }
    if (key == "efuse") {
        const auto p = split(value, ':');
        std::uint64_t off = 0;
        if (p.size() != 2 || !number(p[0], 16, 0xFFFF, &off) || !number(p[1], 16, 0xFF, &v))
            return false;
        c->faults.efuse_preset.emplace_back(static_cast<std::uint16_t>(off), static_cast<std::uint8_t>(v));
        return true;
    }
    if (key == "state") {
        if (value != "folder" && value != "memory")
            return false;
        // The folder is already preset by enclosure_config; an empty state_dir stands for memory
        // only.
        if (value == "memory")
            c->state_dir.clear();
        return true;
    }
    if (key == "fault")
        return fault(value, &c->faults);
    return false;
}

// The limits of 4, 8 and 16 characters are the widths of the revision, vendor and product fields
// in SCSI INQUIRY data. A value that is empty or too long falls through to the final false, like
// an unknown key.
bool stick_option(const std::string &key, const std::string &value, emu::EnclosureConfig *c)
{
    if (key == "revision" && !value.empty() && value.size() <= 4) {
        c->model.product_revision = value;
        return true;
    }
    if (key == "vendor" && !value.empty() && value.size() <= 8) {
        c->inquiry_vendor = value;
        return true;
    }
    if (key == "product" && !value.empty() && value.size() <= 16) {
        c->inquiry_product = value;
        return true;
    }
    return false;
}

} // namespace

bool enclosure_config(const LineDevice &entry, const DeviceContext &context, emu::EnclosureConfig *config,
                      std::string *error)
{
    // Everything is built in a local copy and moved out at the end, so the caller's configuration
    // is untouched when an option is refused.
    emu::EnclosureConfig c;
    c.name = entry.name;
    c.disk_image_path = context.diskImage;
    c.disk_size = context.diskSize;
    c.state_dir = context.folder + "/bridge";
    c.timing = context.realistic ? emu::TimingProfile::realistic() : emu::TimingProfile::fast();
    c.ic_uuid = uuid_from_name(entry.name);
    std::string firmware = "current";
    if (entry.kind == LineDevice::kStick) {
        c.bridge = false;
        c.model.product_revision = "5.00";
        c.inquiry_vendor = "GENERIC";
        c.inquiry_product = "Flash Disk";
        c.firmware_usb.product = "Flash Disk";
        c.firmware_usb.manufacturer = "Generic";
        firmware = "none";
    } else {
        c.model = *emu::model_identity(12);
    }
    for (const auto &kv : entry.options) {
        const bool ok = entry.kind == LineDevice::kStick
                            ? stick_option(kv.first, kv.second, &c)
                            : enclosure_option(kv.first, kv.second, &c, &firmware);
        if (!ok) {
            if (error)
                *error = "line " + std::to_string(entry.lineNumber) + ": the option " + kv.first + "=" +
                         kv.second + " is not understood";
            return false;
        }
    }
    // A stick has "none" here and gets no image. For the others the golden image is made first and
    // set as the boot source; a normal image, if wanted, then takes over boot_from.
    if (firmware != "none") {
        DemoFirmware golden;
        golden.golden = true;
        golden.chipId = c.model.chip_id;
        golden.flashAddress = kGoldenAddress;
        std::copy(std::begin(kOldFirmwareVersion), std::end(kOldFirmwareVersion), golden.version.begin());
        c.golden_image = make_demo_firmware(golden);
        c.boot_from = emu::BootMode::Golden;
    }
    if (firmware == "current" || firmware == "old") {
        DemoFirmware normal;
        normal.chipId = c.model.chip_id;
        normal.flashAddress = kNormalAddress;
        const std::uint32_t *v = firmware == "current" ? kCurrentFirmwareVersion : kOldFirmwareVersion;
        std::copy(v, v + 5, normal.version.begin());
        c.normal_image = make_demo_firmware(normal);
        c.boot_from = emu::BootMode::Normal;
    }
    *config = std::move(c);
    return true;
}

} // namespace sim
