#include "platform/sim/imageformatter.h"

#include "platform/sim/processrunner.h"
#include "platform/volumes.h"
#include "platform/volumetext.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#ifdef _WIN32
#include "common/fileio.h"

#include <filesystem>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim
{

namespace
{

std::string lower(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

#ifndef _WIN32
struct Partition {
    std::uint64_t start = 0; // bytes
    std::uint64_t size = 0;
};

class Pipeline
{
public:
    Pipeline(const std::string &image, std::string *output) : m_image(image), m_output(output) {}
    ~Pipeline()
    {
        if (!m_temp.empty())
            ::unlink(m_temp.c_str());
    }
    void run(const std::string &program, const std::vector<std::string> &args, const std::string &input = {})
    {
        ProcessResult r = ProcessRunner::run(program, args, input);
        *m_output += "> " + ProcessRunner::describe(program, args) + "\n" + r.output;
        if (!r.started)
            throw std::runtime_error(program + " could not be started");
        if (r.timedOut)
            throw std::runtime_error(program + " did not finish in time");
        if (r.exitCode != 0)
            throw std::runtime_error(program + " failed with exit code " + std::to_string(r.exitCode));
        m_last = r.output;
    }
    const std::string &last() const { return m_last; }
    void clean(std::uint64_t size);
    Partition partition();
    std::string makeTemp(std::uint64_t size);
    void copyTemp(std::uint64_t offset);

private:
    std::string m_image;
    std::string *m_output;
    std::string m_temp;
    std::string m_last;
};

void Pipeline::clean(std::uint64_t size)
{
    // Truncating in place keeps the file (and any descriptor open on it)
    // and turns every byte into a hole that reads as zero.
    int fd = ::open(m_image.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open the image: " + std::string(std::strerror(errno)));
    bool ok = ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    int err = errno;
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot clean the image: " + std::string(std::strerror(err)));
    *m_output += "> clean: " + std::to_string(size) + " bytes zeroed\n";
}

Partition Pipeline::partition()
{
    run("sfdisk", {"--json", m_image});
    const std::size_t brace = m_last.find('{');
    const QJsonDocument doc = QJsonDocument::fromJson(
        QByteArray::fromStdString(brace == std::string::npos ? std::string() : m_last.substr(brace)));
    const QJsonObject table = doc.object().value("partitiontable").toObject();
    const QJsonArray parts = table.value("partitions").toArray();
    if (parts.size() != 1)
        throw std::runtime_error("the new table holds " + std::to_string(parts.size()) +
                                 " partitions, not 1");
    const double sector = table.value("sectorsize").toDouble(512);
    const QJsonObject p = parts.at(0).toObject();
    Partition out;
    out.start = static_cast<std::uint64_t>(p.value("start").toDouble() * sector);
    out.size = static_cast<std::uint64_t>(p.value("size").toDouble() * sector);
    if (out.start == 0 || out.size == 0)
        throw std::runtime_error("the new partition has no place");
    return out;
}

std::string Pipeline::makeTemp(std::uint64_t size)
{
    m_temp = m_image + ".format.tmp";
    ::unlink(m_temp.c_str());
    int fd = ::open(m_temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + m_temp + ": " + std::strerror(errno));
    bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    if (!ok)
        throw std::runtime_error("cannot size " + m_temp);
    return m_temp;
}

void Pipeline::copyTemp(std::uint64_t offset)
{
    // The partition's range is all zero after the clean, so only the data
    // extents of the temporary file are copied (a large, nearly empty file
    // system costs no more than its metadata), and within them blocks of
    // zeros are skipped, so that the image stays sparse.
    int in = ::open(m_temp.c_str(), O_RDONLY | O_CLOEXEC);
    int out = ::open(m_image.c_str(), O_WRONLY | O_CLOEXEC);
    std::string error;
    if (in < 0 || out < 0)
        error = std::string("cannot open for the copy: ") + std::strerror(errno);
    std::vector<char> buf(1 << 20);
    const std::size_t block = 64 * 1024;
    off_t at = 0;
    while (error.empty()) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0)
            break; // ENXIO: no data after `at`
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0)
            hole = data + static_cast<off_t>(buf.size());
        for (off_t pos = data; pos < hole && error.empty();) {
            const std::size_t want =
                static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())));
            const ssize_t n = ::pread(in, buf.data(), want, pos);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                if (n < 0)
                    error = std::string("read failed: ") + std::strerror(errno);
                hole = pos;
                break;
            }
            for (std::size_t b = 0; b < static_cast<std::size_t>(n) && error.empty(); b += block) {
                const std::size_t len = std::min(block, static_cast<std::size_t>(n) - b);
                const char *p = buf.data() + b;
                if (std::all_of(p, p + len, [](char c) { return c == 0; }))
                    continue;
                const off_t to = static_cast<off_t>(offset) + pos + static_cast<off_t>(b);
                if (::pwrite(out, p, len, to) != static_cast<ssize_t>(len))
                    error = std::string("write failed: ") + std::strerror(errno);
            }
            pos += n;
        }
        at = hole;
    }
    if (out >= 0 && error.empty() && ::fsync(out) != 0)
        error = std::string("sync failed: ") + std::strerror(errno);
    if (in >= 0)
        ::close(in);
    if (out >= 0)
        ::close(out);
    if (!error.empty())
        throw std::runtime_error(error);
    *m_output += "> copied the file system to byte " + std::to_string(offset) + "\n";
}

#endif

} // namespace

std::string check_image_format(const ImageFormat &format, std::uint64_t imageSize)
{
    const std::string style = lower(format.style), fs = lower(format.fileSystem);
    if (style != "gpt" && style != "mbr")
        return "unknown partition style '" + format.style + "'";
    if (fs != "exfat" && fs != "ntfs")
        return "unknown file system '" + format.fileSystem + "'";
    // An MBR entry counts 2^32 sectors of 512 bytes at most; sfdisk would
    // make a smaller partition and still succeed.
    if (style == "mbr" && imageSize > (std::uint64_t(1) << 32) * 512)
        return "an MBR disk holds at most 2 TiB";
    if (imageSize < 8 * 1024 * 1024)
        return "the disk is too small to format";
    const long units = platform::label_utf16_units(format.label);
    if (units < 0)
        return "the label is not valid text or holds a control character";
    const long most = fs == "exfat" ? 11 : 128;
    if (units > most)
        return "the label has " + std::to_string(units) + " characters; " + format.fileSystem + " holds " +
               std::to_string(most);
    return {};
}

int format_image(const std::string &imagePath, const ImageFormat &format, ImageVolume *volume,
                 std::string *output)
{
    std::string sink;
    if (!output)
        output = &sink;
    *volume = ImageVolume();
#ifdef _WIN32
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(fileio::path(imagePath), ec);
    if (ec || !std::filesystem::is_regular_file(fileio::path(imagePath), ec)) {
        *output += "no disk image at " + imagePath + "\n";
        return -2;
    }
    if (std::string why = check_image_format(format, size); !why.empty()) {
        *output += "refused: " + why + "\n";
        return -2;
    }
    // The format is made by Linux's own tools (sfdisk, mkfs.exfat,
    // mkfs.ntfs, blkid), which a Windows station does not have.
    *output += "refused: the simulated line formats its disk images with the Linux tools sfdisk, mkfs.exfat "
               "and mkfs.ntfs; the Windows build does not format them\n";
    return -2;
}
#else
    struct stat st {
    };
    if (::stat(imagePath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        *output += "no disk image at " + imagePath + "\n";
        return -2;
    }
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (std::string why = check_image_format(format, size); !why.empty()) {
        *output += "refused: " + why + "\n";
        return -2;
    }
    const bool gpt = lower(format.style) == "gpt";
    const bool exfat = lower(format.fileSystem) == "exfat";
    try {
        Pipeline p(imagePath, output);
        p.clean(size);
        const std::string script = gpt ? "label: gpt\ntype=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, "
                                         "name=\"Basic data partition\"\n"
                                       : "label: dos\ntype=7\n";
        p.run("sfdisk", {"--no-reread", "--no-tell-kernel", imagePath}, script);
        const Partition part = p.partition();
        const std::string temp = p.makeTemp(part.size);
        std::vector<std::string> args;
        if (exfat) {
            if (!format.label.empty())
                args = {"-L", format.label};
            args.push_back(temp);
            p.run("mkfs.exfat", args);
        } else {
            // -F: the target is a file; -p, -H, -S: the partition's place, so
            // that the boot sector matches the table as on a real disk.
            args = {"-Q", "-F", "-s", "512", "-p", std::to_string(part.start / 512), "-H", "255", "-S", "63"};
            if (!format.label.empty()) {
                args.push_back("-L");
                args.push_back(format.label);
            }
            args.push_back(temp);
            p.run("mkfs.ntfs", args);
        }
        p.copyTemp(part.start);

        ImageVolume back;
        if (!probe_image(imagePath, &back, output))
            throw std::runtime_error("the read-back could not run");
        const int wantStyle = gpt ? platform::kStyleGpt : platform::kStyleMbr;
        const std::string wantFs = exfat ? "exFAT" : "NTFS";
        if (!back.present || back.partitionStyle != wantStyle || back.fileSystem != wantFs ||
            back.label != format.label || back.offset != part.start)
            throw std::runtime_error("the read-back differs: style " + std::to_string(back.partitionStyle) +
                                     ", file system '" + back.fileSystem + "', label '" + back.label + "'");
        *volume = back;
    } catch (const std::exception &e) {
        *output += std::string("format failed: ") + e.what() + "\n";
        return -2;
    }
    return 0;
}
#endif

} // namespace sim
