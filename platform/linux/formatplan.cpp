#include "platform/linux/formatplan.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <sstream>

namespace lnx
{

namespace
{

const char *const kGptBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr std::uint64_t kPartitionStart = 1u << 20;

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = char(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

} // namespace

long label_units(const std::string &text)
{
    long units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::uint32_t cp;
        std::size_t n;
        if (c < 0x80) {
            cp = c, n = 1;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F, n = 2;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F, n = 3;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07, n = 4;
        } else {
            return -1;
        }
        if (i + n > text.size())
            return -1;
        for (std::size_t k = 1; k < n; ++k) {
            const unsigned char cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80)
                return -1;
            cp = (cp << 6) | (cc & 0x3F);
        }
        static const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp < 0x20 || cp == 0x7F)
            return -1;
        units += cp >= 0x10000 ? 2 : 1;
        i += n;
    }
    return units;
}

std::string check_format_request(const platform::FormatRequest &request, std::uint64_t diskBytes,
                                 FormatPlan *plan)
{
    FormatPlan p;
    const std::string style = lower(request.style), fs = lower(request.fileSystem);
    if (style == "gpt")
        p.table = "gpt";
    else if (style == "mbr")
        p.table = "dos";
    else
        return "unknown partition style \"" + request.style + "\"";
    if (fs != "exfat" && fs != "ntfs")
        return "unknown file system \"" + request.fileSystem + "\"";
    p.fileSystem = fs;
    if (diskBytes <= 2 * kPartitionStart)
        return "the disk is too small (" + std::to_string(diskBytes) + " bytes)";
    if (p.table == "dos" && diskBytes > kMbrLimitBytes)
        return "an MBR table cannot describe a disk of " + std::to_string(diskBytes) +
               " bytes (more than 2 TiB); choose GPT";
    const long units = label_units(request.label);
    const long limit = fs == "exfat" ? 11 : 128;
    if (units < 0)
        return "the volume label is not valid text";
    if (units > limit)
        return "the volume label has " + std::to_string(units) + " characters; " + request.fileSystem +
               " holds " + std::to_string(limit);
    p.label = request.label;
    *plan = p;
    return {};
}

std::string sfdisk_script(const FormatPlan &plan)
{
    if (plan.table == "gpt")
        return std::string("label: gpt\ntype=") + kGptBasicData + "\n";
    return "label: dos\ntype=7\n";
}

std::vector<std::string> mkfs_command(const FormatPlan &plan, const std::string &partitionNode)
{
    std::vector<std::string> cmd;
    if (plan.fileSystem == "exfat") {
        cmd = {"mkfs.exfat"};
        if (!plan.label.empty())
            cmd.insert(cmd.end(), {"-L", plan.label});
    } else {
        cmd = {"mkfs.ntfs", "-Q"};
        if (!plan.label.empty())
            cmd.insert(cmd.end(), {"-L", plan.label});
    }
    cmd.push_back(partitionNode);
    return cmd;
}

std::string first_partition_node(const std::string &diskNode)
{
    if (!diskNode.empty() && diskNode.back() >= '0' && diskNode.back() <= '9')
        return diskNode + "p1";
    return diskNode + "1";
}

std::map<std::string, std::string> parse_blkid_udev(const std::string &output)
{
    std::map<std::string, std::string> values;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key.size() > 4 && key.compare(key.size() - 4, 4, "_ENC") == 0) {
            std::string decoded;
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (value[i] == '\\' && i + 3 < value.size() && value[i + 1] == 'x' &&
                    hex_digit(value[i + 2]) >= 0 && hex_digit(value[i + 3]) >= 0) {
                    decoded.push_back(char(hex_digit(value[i + 2]) * 16 + hex_digit(value[i + 3])));
                    i += 3;
                } else {
                    decoded.push_back(value[i]);
                }
            }
            values[key.substr(0, key.size() - 4)] = decoded;
        } else if (!values.count(key)) {
            values[key] = value;
        }
    }
    return values;
}

std::string verify_readback(const FormatPlan &plan, const std::map<std::string, std::string> &disk,
                            const std::string &sfdiskJson, const std::map<std::string, std::string> &part)
{
    auto get = [](const std::map<std::string, std::string> &m, const char *key) {
        auto it = m.find(key);
        return it == m.end() ? std::string() : it->second;
    };
    if (get(disk, "ID_PART_TABLE_TYPE") != plan.table)
        return "the disk shows partition table \"" + get(disk, "ID_PART_TABLE_TYPE") + "\", not \"" +
               plan.table + "\"";

    const std::size_t brace = sfdiskJson.find('{');
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromStdString(brace == std::string::npos ? std::string() : sfdiskJson.substr(brace)));
    const QJsonObject table = doc.object().value("partitiontable").toObject();
    if (table.value("label").toString().toStdString() != plan.table)
        return "sfdisk does not read a " + plan.table + " table";
    const QJsonArray parts = table.value("partitions").toArray();
    if (parts.size() != 1)
        return "the table has " + std::to_string(parts.size()) + " partitions, not one";
    const QJsonObject p = parts.at(0).toObject();
    const double sector = table.value("sectorsize").toDouble(512);
    if (std::uint64_t(p.value("start").toDouble() * sector) != kPartitionStart)
        return "the partition does not start at 1 MiB";
    const std::string type = p.value("type").toString().toUpper().toStdString();
    if (type != (plan.table == "gpt" ? std::string(kGptBasicData) : std::string("7")))
        return "the partition has type " + type;

    if (get(part, "ID_FS_TYPE") != plan.fileSystem)
        return "the partition holds \"" + get(part, "ID_FS_TYPE") + "\", not " + plan.fileSystem;
    if (get(part, "ID_FS_LABEL") != plan.label)
        return "the volume label reads \"" + get(part, "ID_FS_LABEL") + "\"";
    return {};
}

} // namespace lnx
