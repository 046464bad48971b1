// Any bytes as the replies of a device to the host's identity and
// information reads. The device may be any USB stick that claims a revision:
// each command takes its outcome (good, CHECK CONDITION with sense bytes, a
// transport error) and its data from the input, and once the input is used
// up the device has left the bus. Every reply lands in a buffer of exactly
// the length asked, so a read past it is caught; what the host makes of the
// replies must be what the bytes say.
#include "app/engine/flashid.h"
#include "bridge/dhandle.h"
#include "bridge/icseries.h"
#include "bridge/le32.h"
#include "bridge/sptiperiph.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "bridge/sptiusb_p.h"
#include "fuzz/replydevice.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace
{

void check(bool ok, const char *what)
{
    if (!ok) {
        std::fprintf(stderr, "devreply_fuzz: %s\n", what);
        std::abort();
    }
}

const char kPath[] = "\\\\.\\PHYSICALDRIVE1";

// Whether `text` is the text of a fixed-width INQUIRY field: the field's
// bytes up to a NUL, or up to the blanks that fill the field to its end (the
// blanks themselves left out), or the whole field.
bool field_text(const std::string &text, const std::uint8_t *field, std::size_t width)
{
    const std::size_t n = text.size();
    if (n > width || text.find('\0') != std::string::npos || std::memcmp(text.data(), field, n) != 0)
        return false;
    if (n == width || field[n] == 0)
        return true;
    for (std::size_t i = n; i < width; ++i)
        if (field[i] != ' ')
            return false;
    return n == 0 || text.back() != ' ';
}

} // namespace

// One run on an input. With a source, the replies come from it instead
// (an emulated enclosure) and `recorded` receives them in the input's form.
int devreply_run(const std::uint8_t *data, std::size_t size, fuzzdev::Responder source,
                 std::vector<std::uint8_t> *recorded)
{
    if (size < 2)
        return 0;
    auto owned = std::make_unique<fake::FakeBackend>();
    fake::FakeBackend &be = *owned;
    platform::ScopedBackend scope(std::move(owned));
    static const std::uint32_t masks[] = {0, 1, 3, 7, 15};
    be.io.adapter.alignmentMask = masks[data[0] % 5];
    be.io.adapter.srbType = data[0] >> 7;
    be.io.present.insert(kPath);
    fuzzdev::ReplyStream dev{data + 1, size - 1, {}, std::move(source), {}};
    be.io.responder = [&dev](const platform::PassThroughRequest &r, platform::PassThroughResult *res) {
        return dev.answer(r, res);
    };

    dHandle h;
    check(h.open(kPath) == 0, "open failed");
    SptiUsb usb;

    dev.served.clear();
    std::string name = "unset";
    if (usb.get_device_str(h, &name) == 0) {
        const fuzzdev::Served *last = dev.last(0x12);
        check(last && last->good() && last->data.size() == 36, "device name without an INQUIRY reply");
        const std::vector<std::uint8_t> *inq = &last->data;
        bool matched = false;
        for (std::size_t at = 0; at < name.size() && !matched; ++at)
            matched = name[at] == ' ' && field_text(name.substr(0, at), inq->data() + 8, 8) &&
                      field_text(name.substr(at + 1), inq->data() + 16, 16);
        check(matched, "device name is not the INQUIRY vendor and product");
    }

    dev.served.clear();
    std::string boot;
    check(usb.get_boot_str(h, &boot) == 0, "boot state read failed");
    if (const fuzzdev::Served *b = dev.last(0xE2, 0xA6); b && b->moved) {
        // Read with errors ignored: the byte counts whatever the status.
        const char *want = b->data[0] == 1 ? "Flash" : b->data[0] == 2 ? "Golden" : "Rom";
        check(boot == want, "boot state name is not what the reply said");
    }

    dev.served.clear();
    std::string version, date;
    if (usb.get_fwver_str(h, &version, &date) == 0) {
        const fuzzdev::Served *last = dev.last(0xE2, 0xA5);
        if (last && last->moved) {
            const std::vector<std::uint8_t> *v = &last->data;
            char want[48];
            std::snprintf(want, sizeof want, "%d.%d.%d", int(get_le32(v->data())),
                          int(get_le32(v->data() + 4)), int(get_le32(v->data() + 8)));
            check(version == want, "firmware version is not the reply's");
            char digits[16];
            std::snprintf(digits, sizeof digits, "%08u", get_le32(v->data() + 16) % 100000000u);
            check(date.size() == 10 && date[4] == '.' && date[7] == '.' &&
                      date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2) == digits,
                  "build date is not the reply's last eight digits");
        }
    }

    dev.served.clear();
    std::string speed = "unset";
    if (usb.get_usb3_lnkspeed_str(h, &speed) == 0) {
        static const char *const names[] = {"HIGH", "FULL", "LOW", "SUPER", "SUPER_PLUS", "UNKNOWN"};
        bool known = false;
        for (const char *n : names)
            known = known || speed == n;
        check(known, "link speed outside the names");
    } else {
        check(speed == "unset", "link speed changed by a failed read");
    }

    ICSeries series;
    const bool found = usb.get_icseries(h, &series);
    check(found == !series.is_empty(), "model found but the series is empty, or the reverse");
    if (found) {
        ICSeries again;
        check(again.find_model(series.id_map()) && again.model_id() == series.model_id(),
              "the model's own identification finds another model");
        SptiUsb_p p;
        FW_VERSION v;
        p.get_fw_ver(h, &v, true);
    }

    dev.served.clear();
    SptiPeriph periph;
    std::uint32_t uuid = 0;
    if (periph.efuse_read_ic_uuid(h, &uuid) == 0) {
        const fuzzdev::Served *rom = dev.last(0xE2, 0x96);
        const fuzzdev::Served *r = rom ? rom : dev.last(0xE2, 0xC3);
        check(r && r->good() && r->data.size() == 4 && get_le32(r->data.data()) == uuid,
              "IC UUID is not the reply's");
    } else {
        check(uuid == 0xFFFFFFFF, "a failed IC UUID read left a value");
    }

    dev.served.clear();
    SptiUpdate update;
    std::uint32_t id = 0;
    if (update.read_flash_id(h, &id) == 0) {
        const fuzzdev::Served *r = dev.last(0xE2, 0xC2);
        check(r && r->good() && get_le32(r->data.data()) == id, "flash ID is not the reply's");
        static const Flash::FLASH_PRODUCT_TABLE table;
        std::uint8_t bytes[4];
        put_le32(bytes, id);
        const int kB = table.get_flash_size_kB(reinterpret_cast<const char *>(bytes), 4);
        bool listed = kB == 0;
        for (const auto &e : table.entries())
            listed = listed || e.size_kB == kB;
        check(listed, "flash size outside the table");
        bytes[3] ^= 0xFF;
        check(table.get_flash_size_kB(reinterpret_cast<const char *>(bytes), 4) == kB,
              "flash size depends on the unused byte");
        check(table.get_flash_size_kB(reinterpret_cast<const char *>(bytes), 3) == 0,
              "a short identification gave a size");
    }

    // A memory read of any length, into a buffer of exactly that length.
    const std::uint32_t length = size >= 5 ? 1 + get_le32(data + size - 4) % 70000u : 1;
    std::vector<std::uint8_t> buffer(length);
    SptiUsb_p p;
    dev.served.clear();
    if (p.read_mem(h, 0x8C000000, buffer.data(), length) == 0) {
        const fuzzdev::Served *r = dev.last(0xE2, 0x92);
        check(r && r->good() && r->data == buffer, "memory read is not the reply's bytes");
    }
    h.close();
    if (recorded)
        *recorded = dev.recorded;
    return 0;
}

#ifndef MPTOOL_FUZZ_SEEDS
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    return devreply_run(data, size, {}, nullptr);
}
#endif
