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
#include "fuzz/fuzzhelp.h"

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

using fuzz::check;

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
    fuzzdev::ReplyStream dev{{data + 1, size - 1}, {}, std::move(source), {}};
    // Every vendor command in order, with the bytes that moved either way.
    struct Vendor {
        std::uint8_t opcode, code;
        std::uint32_t address;
        bool good;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Vendor> vendor;
    be.io.responder = [&dev, &vendor](const platform::PassThroughRequest &r, platform::PassThroughResult *res) {
        const std::uint32_t err = dev.answer(r, res);
        if (r.cdbLength >= 12 && (r.cdb[0] == 0xE2 || r.cdb[0] == 0xE3)) {
            const auto *d = static_cast<const std::uint8_t *>(r.data);
            vendor.push_back({r.cdb[0], r.cdb[4], fuzz::le32(r.cdb + 8), err == 0 && res->scsiStatus == 0,
                              d && r.length ? std::vector<std::uint8_t>(d, d + r.length)
                                            : std::vector<std::uint8_t>()});
        }
        return err;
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

    // The track ID: the register's value when it holds one; a new one is
    // written only over an empty register, and is the value reported.
    vendor.clear();
    std::uint32_t track = 0xDEADBEEF;
    const int track_rc = usb.write_trackID_autogen(h, &track);
    {
        const Vendor *read = nullptr, *write = nullptr;
        for (const Vendor &v : vendor) {
            if (v.opcode == 0xE2 && v.code == 0xA2)
                read = &v;
            if (v.opcode == 0xE3 && v.code == 0x23)
                write = &v;
        }
        if (write) {
            check(read && read->good && read->bytes.size() == 4 && get_le32(read->bytes.data()) == 0,
                  "a track ID written over a register that held one, or was not read");
            check(write->address == read->address && write->bytes.size() == 4 &&
                      get_le32(write->bytes.data()) == track,
                  "the track ID written is not the one reported");
        } else if (track_rc == 0) {
            check(read && read->good && read->bytes.size() == 4 && get_le32(read->bytes.data()) == track &&
                      track != 0,
                  "the track ID reported is not the register's");
        } else {
            check(track == 0, "a failed track ID read left a value");
        }
    }

    // Programming eFuse bytes: each byte is written only after two reads
    // that said it is unprogrammed, with the value asked for, in order; a
    // byte that reads programmed stops the write before it.
    static const std::uint8_t fuse[] = {0x5A, 0x00, 0xFF, 0xC3};
    vendor.clear();
    const int fuse_rc = periph.efuse_write(h, SptiPeriph::kUserUuidOffset, fuse, sizeof fuse);
    {
        std::size_t written = 0;
        std::vector<const Vendor *> reads; // of the byte being written, since the last write
        for (const Vendor &v : vendor) {
            if (v.opcode == 0xE2 && v.code == 0x96) {
                check(v.address == SptiPeriph::kUserUuidOffset + written, "eFuse read of another byte");
                reads.push_back(&v);
            } else if (v.opcode == 0xE3 && v.code == 0x17) {
                const Vendor &before = (&v)[-1];
                if (&v != &vendor.front() && before.opcode == 0xE3 && before.code == 0x17 && !before.good &&
                    before.address == v.address) {
                    // The transport's one retry of a write that failed.
                    check(v.bytes == before.bytes, "an eFuse write retried with another value");
                    continue;
                }
                check(written < sizeof fuse && v.address == SptiPeriph::kUserUuidOffset + written,
                      "eFuse write out of order or past the data");
                // A read the transport failed may be retried once: only the
                // good ones say anything about the byte.
                std::size_t unprogrammed = 0, good = 0;
                for (const Vendor *r : reads) {
                    good += r->good;
                    unprogrammed += r->good && r->bytes.size() == 1 && r->bytes[0] == 0xFF;
                }
                check(good == 2 && unprogrammed == 2,
                      "an eFuse byte written without two reads that it is unprogrammed");
                check(v.bytes.size() == 1 && v.bytes[0] == fuse[written], "an eFuse byte written with another value");
                ++written;
                reads.clear();
            }
        }
        if (fuse_rc == 0)
            check(written == sizeof fuse, "eFuse write reported done with bytes left");
        else if (!reads.empty() && reads.back()->good && reads.back()->bytes.size() == 1 &&
                 reads.back()->bytes[0] != 0xFF)
            check(fuse_rc == -1, "a programmed eFuse byte not refused as one");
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
