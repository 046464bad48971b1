#include "platform/sim/volumeprobe.h"

#include "platform/sim/processrunner.h"
#include "platform/volumes.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <sstream>

namespace sim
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

std::string decode_enc(const std::string &v)
{
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == '\\' && i + 3 < v.size() && v[i + 1] == 'x') {
            int hi = hex_digit(v[i + 2]), lo = hex_digit(v[i + 3]);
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

bool run_logged(const std::string &program, const std::vector<std::string> &args, std::string *log,
                ProcessResult *result)
{
    *result = ProcessRunner::run(program, args);
    if (log)
        *log += "> " + ProcessRunner::describe(program, args) + "\n" + result->output;
    return result->started && !result->timedOut;
}

} // namespace

std::map<std::string, std::string> parse_blkid_udev(const std::string &output)
{
    std::map<std::string, std::string> values;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key.size() > 4 && key.compare(key.size() - 4, 4, "_ENC") == 0)
            values[key.substr(0, key.size() - 4)] = decode_enc(value);
        else if (!values.count(key))
            values[key] = value;
    }
    return values;
}

int partition_style_of_disk(const std::map<std::string, std::string> &wholeDisk)
{
    auto get = [&](const char *key) {
        auto it = wholeDisk.find(key);
        return it == wholeDisk.end() ? std::string() : it->second;
    };
    const std::string table = get("ID_PART_TABLE_TYPE");
    if (table.empty())
        return platform::kStyleRaw;
    if (table == "gpt")
        return platform::kStyleGpt;
    if (table == "dos")
        return get("ID_FS_TYPE") == "exfat" ? platform::kStyleRaw : platform::kStyleMbr;
    return platform::kStyleUnknown;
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

bool probe_image(const std::string &imagePath, ImageVolume *volume, std::string *log)
{
    *volume = ImageVolume();
    ProcessResult r;
    // blkid exits with 2 when it finds nothing, which is an answer too.
    if (!run_logged("blkid", {"-p", "-o", "udev", imagePath}, log, &r) ||
        (r.exitCode != 0 && r.exitCode != 2))
        return false;
    const auto whole = parse_blkid_udev(r.output);
    volume->partitionStyle = partition_style_of_disk(whole);

    std::map<std::string, std::string> fs;
    if (volume->partitionStyle == platform::kStyleGpt || volume->partitionStyle == platform::kStyleMbr) {
        if (!run_logged("sfdisk", {"--json", imagePath}, log, &r) || r.exitCode != 0)
            return false;
        const std::size_t brace = r.output.find('{');
        auto json = QJsonDocument::fromJson(
            QByteArray::fromStdString(brace == std::string::npos ? std::string() : r.output.substr(brace)));
        const QJsonObject table = json.object().value("partitiontable").toObject();
        const QJsonArray parts = table.value("partitions").toArray();
        if (parts.isEmpty())
            return true;
        const double sector = table.value("sectorsize").toDouble(512);
        volume->offset =
            static_cast<std::uint64_t>(parts.at(0).toObject().value("start").toDouble() * sector);
        if (!run_logged("blkid", {"-p", "-o", "udev", "-O", std::to_string(volume->offset), imagePath}, log,
                        &r) ||
            (r.exitCode != 0 && r.exitCode != 2))
            return false;
        fs = parse_blkid_udev(r.output);
    } else {
        fs = whole;
    }
    auto type = fs.find("ID_FS_TYPE");
    if (type == fs.end() || type->second.empty())
        return true;
    volume->present = true;
    volume->fileSystem = file_system_name(type->second);
    auto label = fs.find("ID_FS_LABEL");
    if (label != fs.end())
        volume->label = label->second;
    return true;
}

} // namespace sim
