/*
 * Decides what a disk is to hold and whether it came out that way, without touching a device
 * itself. check_format_request turns a request into a FormatPlan; the sfdisk script, the mkfs
 * command and verify_readback all work from that plan. Its strings are therefore the spellings
 * that the tools report, and a new table or file system needs a change in each of these functions.
 */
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

// Kept in upper case, because verify_readback raises the reported type to upper case before
// comparing.
const char *const kGptBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
constexpr std::uint64_t kPartitionStart = 1u << 20;

std::string lower(std::string s)
{
    // The unsigned char matters: std::tolower is undefined for negative values, which bytes of
    // UTF-8 text can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

} // namespace

std::string check_format_request(const platform::FormatRequest &request, std::uint64_t diskBytes,
                                 FormatPlan *plan)
{
    // Filled locally and copied out at the end, so a refused request leaves the caller's plan as
    // it was.
    FormatPlan p;
    const std::string style = lower(request.style), fs = lower(request.fileSystem);
    // "dos" is what sfdisk and blkid call an MBR table, so the plan can be compared with their
    // output directly.
    if (style == "gpt")
        p.table = "gpt";
    else if (style == "mbr")
        p.table = "dos";
    else
        return "unknown partition style \"" + request.style + "\"";
    if (fs != "exfat" && fs != "ntfs")
        return "unknown file system \"" + request.fileSystem + "\"";
    p.fileSystem = fs;
    // A disk of exactly 2 MiB (2097152 bytes) is refused too, as the first MiB lies before the
    // partition.
    if (diskBytes <= 2 * kPartitionStart)
        return "the disk is too small (" + std::to_string(diskBytes) + " bytes)";
    if (p.table == "dos" && diskBytes > kMbrLimitBytes)
        return "an MBR table cannot describe a disk of " + std::to_string(diskBytes) +
               " bytes (more than 2 TiB); choose GPT";
    // Units, not characters: an emoji outside the basic plane counts two, so six of them make 12
    // and exceed the 11 of exFAT.
    const long units = platform::label_utf16_units(request.label);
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

// Gives neither start nor size, which leaves both to sfdisk's defaults; verify_readback checks
// that the start came out at 1 MiB.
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
        // -Q skips zeroing and checking the whole volume, which on a large disk could outlast
        // toolTimeout.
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

std::string verify_readback(const FormatPlan &plan, const std::map<std::string, std::string> &disk,
                            const std::string &sfdiskJson, const std::map<std::string, std::string> &part)
{
    // A missing key reads as empty, so an absent ID_FS_LABEL matches a plan without a label.
    auto get = [](const std::map<std::string, std::string> &m, const char *key) {
        auto it = m.find(key);
        return it == m.end() ? std::string() : it->second;
    };
    if (get(disk, "ID_PART_TABLE_TYPE") != plan.table)
        return "the disk shows partition table \"" + get(disk, "ID_PART_TABLE_TYPE") + "\", not \"" +
               plan.table + "\"";

    // Skips any text in front of the JSON. Without a brace, or with broken JSON, the table stays
    // empty and the label test below fails.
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
    // Compared as a double: a start that no integer holds (negative, huge,
    // not a number) is simply not 1 MiB.
    const double sector = table.value("sectorsize").toDouble(512);
    // The start counts in sectors: 2048 * 512 and 256 * 4096 both make 1048576. A missing start
    // reads as -1 and fails.
    if (!(p.value("start").toDouble(-1) * sector == double(kPartitionStart)))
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
