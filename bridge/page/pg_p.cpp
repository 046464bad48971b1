/*
 * Builds and reads the parameter page as two separate lists of records, the encoded book and the
 * decoded book. To encode, PGParam_Encode_Buf has PGParam_Read parse the file and
 * build_encoded_book turn the nodes into records, and encode_page then lays these end to end.
 * PGParam_Decode_Buf walks a page the other way and fills only the decoded book. Both directions
 * work from the object's own key table, whose sizes for "PRODUCT" and "SERIAL" change with the
 * firmware version passed in. The getters look at the book built last, while the setters and
 * write_inc_serial_str change the parsed nodes and leave both books alone.
 */
#include "bridge/page/pg_p.h"

#include "bridge/config/serialnumber.h"
#include "common/log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace
{

// The mutex is shared by every PG_p object in the process, because two objects may work on the
// same file. It gives no protection against another process.
std::mutex &serial_lock()
{
    static std::mutex m;
    return m;
}

// A path for the wide log lines: UTF-8 decoded, any other byte shown as U+FFFD.
std::wstring widen(const std::string &text)
{
    std::wstring out;
    std::size_t i = 0;
    while (i < text.size()) {
        auto c = static_cast<unsigned char>(text[i]);
        // Number of continuation bytes announced by the lead byte; 4 marks a byte that cannot
        // start a sequence. For example, 0xC3 >> 5 is 6, so one byte follows.
        std::size_t more = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        std::uint32_t cp = more == 0 ? c : more == 1 ? (c & 0x1fu) : more == 2 ? (c & 0x0fu) : (c & 0x07u);
        // i + more must still be inside the text, so a sequence cut off at the end fails here
        // before any byte past it is read.
        bool ok = more < 4 && more < text.size() - i;
        for (std::size_t k = 1; ok && k <= more; ++k) {
            auto cc = static_cast<unsigned char>(text[i + k]);
            ok = (cc >> 6) == 2;
            // Each continuation byte adds six bits: C3 A9 starts with 3 and gives (3 << 6) | 0x29
            // = 0xE9.
            cp = (cp << 6) | (cc & 0x3fu);
        }
        if (!ok) {
            out.push_back(static_cast<wchar_t>(0xfffd));
            // Only the lead byte is skipped, so a valid character directly after a broken one is
            // still decoded.
            ++i;
            continue;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += more + 1;
    }
    return out;
}

std::string hex_display(const std::uint8_t *bytes, std::size_t count)
{
    std::string out;
    // Room for two digits, the blank and the terminator.
    char buf[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(buf, sizeof buf, "%02x ", bytes[i]);
        out += buf;
    }
    return out;
}

std::string number_display(std::uint64_t value, int size)
{
    char buf[40];
    // Pads to two digits per value byte: 5 with size 1 gives "0x05", with size 4 "0x00000005".
    std::snprintf(buf, sizeof buf, "0x%0*" PRIx64, 2 * size, value);
    return buf;
}

// Bytes 34 12 give 0x1234. Bytes from the ninth on are ignored, since a shift by 64 or more is
// undefined.
std::uint64_t little_endian(const std::uint8_t *bytes, std::size_t count)
{
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < count && i < 8; ++i)
        v |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    return v;
}

PGRecord record_for(const PGKey &key)
{
    PGRecord r;
    r.id = static_cast<int>(key.id);
    r.name = key.name;
    r.size = key.size;
    r.type = key.type;
    r.exclude = key.exclude;
    // Every record starts with its id byte, so bytes is never empty. The getters rely on this when
    // they skip the first byte.
    r.bytes.push_back(static_cast<std::uint8_t>(key.id));
    return r;
}

std::string without_trailing(std::string text, char c)
{
    std::size_t end = text.find_last_not_of(c);
    // A text made up of nothing but c has no last other character; npos then leads to erasing from
    // 0, which gives an empty text.
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

} // namespace

// Each object holds its own copy of the table, so a size change for one firmware version does not
// reach other objects.
PG_p::PG_p() : m_keys(default_pg_keys()) {}

PG_p::~PG_p() = default;

const PGKey *PG_p::find_key(int id) const
{
    for (const PGKey &key : m_keys) {
        if (static_cast<int>(key.id) == id)
            return &key;
    }
    return nullptr;
}

// Changes the table in place, and the sizes stay until the next call with another version. A
// record copies the size at the time it is made, so this has to run before the records are built.
void PG_p::apply_size_rule(int major, int minor, int patch)
{
    for (PGKey &key : m_keys) {
        if (key.id == kPgIdProduct)
            key.size = pg_product_size(major, minor, patch);
        else if (key.id == kPgIdSerial)
            key.size = pg_serial_size(major, minor, patch);
    }
}

void PG_p::build_encoded_book(int major, int minor, int patch)
{
    m_encoded.clear();
    if (major != 0) {
        apply_size_rule(major, minor, patch);
    } else {
        // Major 0 means no version is given. The larger size is set explicitly because an earlier
        // call may have left 30 in the table.
        for (PGKey &key : m_keys) {
            if (key.id == kPgIdProduct || key.id == kPgIdSerial)
                key.size = 62;
        }
    }

    // Table order becomes page order. A key whose value cannot be extracted leaves through
    // continue, so it gets no record and takes no room on the page.
    for (const PGKey &key : m_keys) {
        const auto size = static_cast<std::size_t>(key.size);
        PGRecord r = record_for(key);
        switch (key.type) {
        case kPgPhyTable:
        case kPgByteArray: {
            std::vector<std::uint8_t> bytes;
            if (!Extract_KeyValue(key.name, bytes))
                continue;
            // A byte array always fills its size: 3 bytes for a size of 15 get 12 zero bytes. A
            // PHY table is only cut when too long and never padded, because its own count byte
            // tells the decoder where it ends.
            if (key.type == kPgByteArray || bytes.size() > size)
                bytes.resize(size, 0x00);
            r.bytes.insert(r.bytes.end(), bytes.begin(), bytes.end());
            r.text = hex_display(bytes.data(), bytes.size());
            break;
        }
        case kPgUsbString: {
            std::string text;
            if (!Extract_KeyValue(key.name, text))
                continue;
            // The serial goes on the page without any '+' and without its first "0x": "AB+0x0012"
            // becomes "AB0012". The '+' signs go first, so the search for "0x" sees the joined
            // text. The configuration node keeps its full form, which write_inc_serial_str needs.
            if (key.id == kPgIdSerial) {
                std::string plain;
                for (char c : text) {
                    if (c != '+')
                        plain.push_back(c);
                }
                std::size_t x = plain.find("0x");
                if (x != std::string::npos)
                    plain.erase(x, 2);
                text = std::move(plain);
            }
            // Each character takes two bytes, so size 62 allows 31 characters and size 30 allows
            // 15.
            if (text.size() > size / 2)
                text.resize(size / 2);
            // The length byte counts itself, the type byte and the characters: 31 characters give
            // 2 + 62 = 64. The record's value can thus be two bytes longer than the key size.
            r.bytes.push_back(static_cast<std::uint8_t>(2 + 2 * text.size()));
            r.bytes.push_back(0x03);
            for (char c : text) {
                r.bytes.push_back(static_cast<std::uint8_t>(c));
                r.bytes.push_back(0x00);
            }
            r.text = text;
            break;
        }
        case kPgTextZero:
        case kPgTextBlank: {
            std::string text;
            if (!Extract_KeyValue(key.name, text))
                continue;
            const char pad = key.type == kPgTextZero ? '\0' : ' ';
            // resize both cuts a long text and pads a short one; "ACME" in a field of 8 gets four
            // pad characters.
            text.resize(size, pad);
            r.bytes.insert(r.bytes.end(), text.begin(), text.end());
            r.text = without_trailing(text, pad);
            break;
        }
        case kPgCounted: {
            std::string text;
            if (!Extract_KeyValue(key.name, text))
                continue;
            // The length has to fit the single byte in front of the text.
            if (text.size() > 255)
                text.resize(255);
            r.bytes.push_back(static_cast<std::uint8_t>(text.size()));
            r.bytes.insert(r.bytes.end(), text.begin(), text.end());
            r.text = text;
            break;
        }
        case kPgNumber: {
            std::int64_t number = 0;
            if (!Extract_KeyValue(key.name, &number))
                continue;
            auto v = static_cast<std::uint64_t>(number);
            // Keeps the low bytes only, so value and text agree with what is on the page: -1 with
            // size 2 becomes 0xFFFF. Size 8 needs no mask, and a shift by 64 would be undefined.
            if (size < 8)
                v &= (std::uint64_t{1} << (8 * size)) - 1;
            for (std::size_t i = 0; i < size; ++i)
                r.bytes.push_back(static_cast<std::uint8_t>(i < 8 ? v >> (8 * i) : 0));
            r.value = static_cast<std::int64_t>(v);
            r.text = number_display(v, key.size);
            break;
        }
        default:
            continue;
        }
        m_encoded.push_back(std::move(r));
    }
}

int PG_p::PGParam_Read(const std::string &cfg_path, int major, int minor, int patch)
{
    try {
        // Cleared before the read, so that a failed read does not leave the records of an earlier
        // file to be taken for the new ones.
        m_encoded.clear();
        if (!Read_CfgFile(cfg_path))
            return -1;
        build_encoded_book(major, minor, patch);
        return 0;
    } catch (const std::exception &e) {
        m_encoded.clear();
        MP_LOG(LogLevel::Critical, "PG_p::PGParam_Read", "%s", e.what());
        return -1;
    }
}

int PG_p::PGParam_Encode_Buf(const std::string &cfg_path, std::uint8_t *buf, int len, int major, int minor,
                             int patch)
{
    try {
        // A length of 0 is accepted: the file is still read, and encode_page then writes nothing.
        if (!buf || len < 0) {
            MP_LOG(LogLevel::Critical, "PG_p::PGParam_Encode_Buf", "Invalid Buffer.");
            return -1;
        }
        if (PGParam_Read(cfg_path, major, minor, patch) != 0) {
            MP_LOG_W(LogLevel::Critical, L"PG_p::PGParam_Encode_Buf", L"PGParam_Read %ls Failed.",
                     widen(cfg_path).c_str());
            return -1;
        }
        // A file that yields no record is an error, not a page of zeros. The buffer is written
        // only after all checks, so a failure up to here leaves it unchanged.
        if (m_encoded.empty()) {
            MP_LOG(LogLevel::Critical, "PG_p::PGParam_Encode_Buf", "Read_Book is Empty.");
            return -1;
        }
        encode_page(buf, len);
        return 0;
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, "PG_p::PGParam_Encode_Buf", "%s", e.what());
        return -1;
    }
}

void PG_p::encode_page(std::uint8_t *buf, int len) const
{
    if (!buf || len <= 0)
        return;
    const auto length = static_cast<std::size_t>(len);
    // The zeros after the last record also serve as the id 0 that ends the page.
    std::memset(buf, 0, length);
    std::size_t off = 0;
    for (const PGRecord &r : m_encoded) {
        // An excluded record stays in the book, where the getters still find it.
        if (r.exclude != 0)
            continue;
        // off never exceeds length, so the subtraction cannot wrap. A record that does not fit is
        // cut at the end of the buffer.
        const std::size_t n = std::min(r.bytes.size(), length - off);
        std::memcpy(buf + off, r.bytes.data(), n);
        off += n;
        if (off == length)
            break;
    }
}

int PG_p::PGParam_Decode_Buf(const std::uint8_t *buf, int len, int major, int minor, int patch)
{
    try {
        m_decoded.clear();
        if (!buf || len < 0)
            return -1;
        // The walk itself does not depend on these two sizes, since both keys are string
        // descriptors measured by their own length byte; they only end up in the records.
        apply_size_rule(major, minor, patch);
        const auto length = static_cast<std::size_t>(len);
        std::size_t off = 0;
        while (off < length) {
            const std::uint8_t id = buf[off];
            const PGKey *key = id == 0 ? nullptr : find_key(id);
            // An unknown id ends the walk like id 0 does, because without a table entry the length
            // of its value is not known.
            if (!key)
                break;
            const std::size_t rest = length - off - 1; // bytes after the id
            const std::uint8_t *value = buf + off + 1;
            std::size_t count = 0;
            switch (key->type) {
            case kPgPhyTable:
                // The count byte plus its entries: a count of 4 makes 1 + 8 = 9 bytes for id 1 and
                // 1 + 12 = 13 for the other table. With nothing left after the id, the 1 exceeds
                // rest, so the check below ends the walk without reading value[0].
                count = rest == 0 ? 1 : 1 + std::size_t{value[0]} * (key->id == kPgIdU2Phy ? 2 : 3);
                break;
            case kPgUsbString:
                // The descriptor's own length, from its length byte on. One
                // shorter than its length and type bytes is taken as it says,
                // and the walk goes on after it.
                count = rest == 0 ? 1 : value[0];
                break;
            case kPgCounted:
                count = rest == 0 ? 1 : 1 + std::size_t{value[0]};
                break;
            default:
                count = static_cast<std::size_t>(key->size);
                break;
            }
            if (count > rest)
                break; // the record runs past the end of the page

            PGRecord r = record_for(*key);
            r.bytes.insert(r.bytes.end(), value, value + count);
            switch (key->type) {
            case kPgPhyTable:
            case kPgByteArray:
                r.text = hex_display(value, count);
                break;
            case kPgUsbString: {
                std::string text;
                // Starts after the length and type bytes and keeps the low byte of each character.
                // A count below 2 gives an empty text.
                for (std::size_t i = 2; i < count; i += 2)
                    text.push_back(static_cast<char>(value[i]));
                r.text = text;
                break;
            }
            case kPgTextZero:
                r.text = without_trailing(std::string(value, value + count), '\0');
                break;
            case kPgTextBlank:
                r.text = std::string(value, value + count);
                break;
            case kPgCounted:
                r.text = std::string(value + 1, value + count);
                break;
            case kPgNumber:
                r.value = static_cast<std::int64_t>(little_endian(value, count));
                r.text = number_display(static_cast<std::uint64_t>(r.value), key->size);
                break;
            default:
                break;
            }
            m_decoded.push_back(std::move(r));
            // The id byte is always counted, so the walk moves on even when a string descriptor
            // gives its length as 0.
            off += 1 + count;
        }
        // An early end of the walk is still a success; the records taken up to then stay in the
        // book.
        return 0;
    } catch (const std::exception &e) {
        m_decoded.clear();
        MP_LOG(LogLevel::Critical, "PG_p::PGParam_Decode_Buf", "%s", e.what());
        return -1;
    }
}

// The pointer goes into m_encoded and is valid only until the book is built again.
const PGRecord *PG_p::find_encoded(int id) const
{
    for (const PGRecord &r : m_encoded) {
        if (r.id == id)
            return &r;
    }
    return nullptr;
}

const PGRecord *PG_p::find_decoded(int id) const
{
    for (const PGRecord &r : m_decoded) {
        if (r.id == id)
            return &r;
    }
    return nullptr;
}

int PG_p::get_pg_value(int id, std::int64_t *value) const
{
    const PGRecord *r = find_encoded(id);
    if (!r || !value)
        return -2;
    if (r->type == kPgNumber) {
        *value = r->value;
        return 0;
    }
    // The id byte is skipped. At most 7 bytes are taken, so the result uses 56 bits and is never
    // negative.
    if (r->type == kPgByteArray) {
        *value = static_cast<std::int64_t>(
            little_endian(r->bytes.data() + 1, std::min<std::size_t>(7, r->bytes.size() - 1)));
        return 0;
    }
    return -2;
}

std::string PG_p::get_pg_str(int id) const
{
    const PGRecord *r = find_encoded(id);
    return r ? r->text : std::string("n/a");
}

int PG_p::get_pg_bytes(int id, std::vector<std::uint8_t> *bytes) const
{
    const PGRecord *r = find_encoded(id);
    if (!r || !bytes)
        return -2;
    bytes->assign(r->bytes.begin() + 1, r->bytes.end());
    return 0;
}

int PG_p::get_decoded_pg_bytes(int id, std::vector<std::uint8_t> *bytes) const
{
    const PGRecord *r = find_decoded(id);
    if (!r || !bytes)
        return -2;
    bytes->assign(r->bytes.begin() + 1, r->bytes.end());
    return 0;
}

// Only the parsed node changes. get_pg_str and the page keep the old value until
// build_encoded_book runs again.
int PG_p::set_pg_str(int id, const std::string &text)
{
    const PGKey *key = find_key(id);
    return key && Set_ParserNode(key->name, text) ? 0 : -2;
}

int PG_p::set_pg_value(int id, std::int64_t value)
{
    const PGKey *key = find_key(id);
    return key && Set_ParserNode(key->name, value) ? 0 : -2;
}

int PG_p::write_inc_serial_str(const std::string &cfg_path, int increment, int key_id)
{
    static const char *const kFunc = "PG_p::write_inc_serial_str";
    // Held from the read to the write. Without it two callers could read the same serial, and both
    // would write the same successor.
    std::lock_guard<std::mutex> guard(serial_lock());
    try {
        if (!Read_CfgFile(cfg_path)) {
            MP_LOG_W(LogLevel::Critical, L"PG_p::write_inc_serial_str", L"[Error]Read_CfgFile %ls Failed.",
                     widen(cfg_path).c_str());
            return -1;
        }
        const PGKey *key = find_key(key_id);
        std::string serial;
        if (!key || !Extract_KeyValue(key->name, serial)) {
            MP_LOG(LogLevel::Critical, kFunc, "[Error]Extract_KeyValue %d Failed.", key_id);
            return -3;
        }
        std::string next;
        std::string bad;
        // Every return before Write_CfgFile leaves the file as it was; the new serial exists only
        // in memory until then.
        if (advance_serial_text(serial, increment, &next, &bad) != SerialStep::Ok) {
            MP_LOG(LogLevel::Critical, kFunc, "[Error]Serial field \"%s\" of key %d does not fit 64 bits.",
                   bad.c_str(), key_id);
            return -4;
        }
        if (!Set_ParserNode(key->name, next)) {
            MP_LOG(LogLevel::Critical, kFunc, "[Error]Set_ParserNode %d Failed.", key_id);
            return -2;
        }
        return Write_CfgFile(cfg_path);
    } catch (const std::exception &e) {
        MP_LOG(LogLevel::Critical, kFunc, "%s", e.what());
        return -1;
    }
}
