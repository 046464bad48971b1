/*
 * Finds the first volume of a disk image by running command-line tools and parsing what they
 * print. A blkid pass over the whole image decides the partition style. For GPT or MBR, sfdisk
 * then gives the start of the first partition and a second blkid pass reads the file system there;
 * otherwise the first pass already describes the volume. Each run goes through one helper, which
 * adds the command and its output to the caller's log.
 */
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

// True means only that the tool started and ended in time. The exit code is left to the caller,
// because blkid and sfdisk are judged differently.
bool run_logged(const std::string &program, const std::vector<std::string> &args, std::string *log,
                ProcessResult *result)
{
    *result = ProcessRunner::run(program, args);
    if (log)
        *log += "> " + ProcessRunner::describe(program, args) + "\n" + result->output;
    return result->started && !result->timedOut;
}

} // namespace

int partition_style_of_disk(const std::map<std::string, std::string> &wholeDisk)
{
    auto get = [&](const char *key) {
        auto it = wholeDisk.find(key);
        return it == wholeDisk.end() ? std::string() : it->second;
    };
    return platform::partition_style(get("ID_PART_TABLE_TYPE"), get("ID_FS_TYPE"));
}

bool probe_image(const std::string &imagePath, ImageVolume *volume, std::string *log)
{
    *volume = ImageVolume();
#ifdef _WIN32
    // blkid and sfdisk are Linux's; the Windows build formats no image
    // either, so its images hold no volume the line would know of.
    if (log)
        *log += "> not probed: " + imagePath + " (blkid and sfdisk are Linux tools)\n";
    return true;
#endif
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
        // Parsing starts at the first brace, so text printed ahead of the JSON does no harm.
        // Without a brace the document is empty and the image counts as having no partitions.
        const std::size_t brace = r.output.find('{');
        auto json = QJsonDocument::fromJson(
            QByteArray::fromStdString(brace == std::string::npos ? std::string() : r.output.substr(brace)));
        const QJsonObject table = json.object().value("partitiontable").toObject();
        const QJsonArray parts = table.value("partitions").toArray();
        if (parts.isEmpty())
            return true;
        const double sector = table.value("sectorsize").toDouble(512);
        // sfdisk counts in sectors and blkid -O in bytes: start 2048 with 512-byte sectors gives
        // offset 1048576.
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
    // Partition style and offset stay filled in even though no file system was recognised.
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
