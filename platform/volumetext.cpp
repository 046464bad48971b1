/*
 * Parses blkid's output into a map and translates single values from it into partition styles and
 * file system names. Separately, it measures a volume label in UTF-16 units while checking its
 * UTF-8. The functions share no state: a caller parses first and passes on the values it looks up.
 */
#include "platform/volumetext.h"

#include "platform/volumes.h"

#include <cstdint>
#include <sstream>

namespace platform
{

namespace
{

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes only a complete escape, so \x41 becomes A; a cut-off or malformed one is copied
// unchanged.
std::string decode_enc(const std::string &v)
{
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 3 < v.size() && v[i + 1] == 'x') {
            const int hi = hex_digit(v[i + 2]), lo = hex_digit(v[i + 3]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 3;
                continue;
            }
        }
        out.push_back(v[i]);
    }
    return out;
}

} // namespace

std::map<std::string, std::string> parse_blkid_udev(const std::string &output)
{
    std::map<std::string, std::string> values;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // ID_FS_LABEL_ENC is stored as ID_FS_LABEL. It overwrites a plain value seen earlier and,
        // being present, keeps out a later one, so the order of the lines does not matter.
        if (key.size() > 4 && key.compare(key.size() - 4, 4, "_ENC") == 0)
            values[key.substr(0, key.size() - 4)] = decode_enc(value);
        else if (!values.count(key))
            values[key] = value;
    }
    return values;
}

int partition_style(const std::string &tableType, const std::string &fileSystemType)
{
    if (tableType.empty())
        return kStyleRaw;
    if (tableType == "gpt")
        return kStyleGpt;
    if (tableType == "dos")
        return fileSystemType == "exfat" ? kStyleRaw : kStyleMbr;
    return kStyleUnknown;
}

std::string file_system_name(const std::string &blkidType)
{
    if (blkidType == "exfat")
        return "exFAT";
    if (blkidType == "ntfs")
        return "NTFS";
    if (blkidType == "vfat")
        return "FAT32";
    return blkidType;
}

long label_utf16_units(const std::string &label)
{
    long units = 0;
    for (std::size_t i = 0; i < label.size();) {
        const unsigned char c = static_cast<unsigned char>(label[i]);
        std::uint32_t cp;
        std::size_t n;
        // The lead byte gives the sequence length n and the top bits of the code point. A
        // continuation byte cannot lead and ends in -1.
        if (c < 0x80) {
            cp = c;
            n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            n = 4;
        } else {
            return -1;
        }
        if (i + n > label.size())
            return -1;
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(label[i + k]);
            if ((cc & 0xC0) != 0x80)
                return -1;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by length: the smallest code point that needs n bytes. C0 80 decodes to 0 with n
        // = 2, below 0x80, and is refused as overlong.
        static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return -1;
        if (cp < 0x20 || cp == 0x7F)
            return -1;
        // F0 9F 98 80 is 0x1F600 and needs a surrogate pair, so it counts 2; C3 A9 counts 1.
        units += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    return units;
}

} // namespace platform
