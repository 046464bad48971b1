// Any bytes as the Linux texts the station backend reads: uevent and udev
// property lists, sysfs attributes (a device number, the transfer limit and
// DMA alignment of a block queue), /proc/swaps, blkid's udev output,
// mountinfo (through libmount) and the `sfdisk --json` read-back of a format.
// Each parse must stay inside its text, where the text has a written form
// what was read writes back to the same values, and a number is what its
// decimal digits say or is refused.
#include "platform/linux/formatplan.h"
#include "platform/linux/mounttable.h"
#include "platform/linux/sgdeviceio.h"
#include "platform/linux/sysfs.h"
#include "platform/volumetext.h"
#include "fuzz/fuzzhelp.h"

#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace
{

using fuzz::check;

std::string hex_escaped(const std::string &bytes)
{
    std::string out;
    char b[5];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "\\x%02x", c);
        out += b;
    }
    return out;
}

// A sysfs number as the kernel writes it: decimal digits, then the line
// break and blanks that read_attr drops. Empty when the text is anything
// else; values past 64 bits read as 2^64.
std::optional<unsigned __int128> plain_number(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 64;
    unsigned __int128 v = 0;
    for (const char c : text)
        v = std::min(cap, v * 10 + unsigned(c - '0'));
    return v;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);

    // KEY=value lines: keys without '=' or line breaks, values without line
    // breaks, and the lines written from them read back to the same map.
    const std::map<std::string, std::string> uevent = lnx::parse_uevent(text);
    std::string written;
    for (const auto &kv : uevent) {
        check(!kv.first.empty() && kv.first.find_first_of("=\n") == std::string::npos, "bad uevent key");
        check(kv.second.find('\n') == std::string::npos, "uevent value holds a line break");
        check(text.find(kv.first + "=" + kv.second) != std::string::npos, "uevent pair not in the text");
        written += kv.first + "=" + kv.second + "\n";
    }
    check(lnx::parse_uevent(written) == uevent, "uevent lines do not read back");

    // A device number: what it reads as writes back to itself.
    dev_t devno = 0;
    if (lnx::parse_devno(text, &devno)) {
        dev_t again = 0;
        const std::string form = std::to_string(major(devno)) + ":" + std::to_string(minor(devno));
        check(lnx::parse_devno(form, &again) && again == devno, "device number does not read back");
    }

    // /proc/swaps: device names below /dev, never a file.
    for (const std::string &name : lnx::swap_devices(text)) {
        check(!name.empty() && name.find_first_of(" \t\n") == std::string::npos, "bad swap device name");
        check(text.find("/dev/" + name) != std::string::npos, "swap device not in the text");
    }

    // blkid's udev output: plain values as given, and an *_ENC value gives
    // back exactly the bytes it escapes, whatever they are.
    const std::map<std::string, std::string> blkid = platform::parse_blkid_udev(text);
    for (const auto &kv : blkid)
        check(!kv.first.empty() && kv.first.find_first_of("=\n") == std::string::npos, "bad blkid key");
    const std::map<std::string, std::string> label =
        platform::parse_blkid_udev("ID_FS_LABEL=plain\nID_FS_LABEL_ENC=" + hex_escaped(text) + "\n");
    check(label.size() == 1 && label.at("ID_FS_LABEL") == text,
          "an escaped label does not decode to its bytes");
    const long units = platform::label_utf16_units(text);
    check(units >= -1 && (units < 0 || std::size_t(units) <= size), "more UTF-16 units than bytes");

    // mountinfo through libmount (which takes fstab and swaps forms too): no
    // more entries than lines.
    static const std::string path = fuzz::scratch_path();
    fuzz::write_file(path, data, size);
    std::vector<lnx::MountEntry> entries;
    if (lnx::read_mount_table(path, &entries))
        check(entries.size() <= std::size_t(std::count(text.begin(), text.end(), '\n')) + 1,
              "more mounts than lines");

    // The queue attributes of a block device folder: the transfer limit is
    // the number of KiB in bytes, capped at the sg driver's limit, and 0
    // (unknown) for a text that is not a plain number; the DMA alignment
    // mask is the number, or 511 when unknown or above 16 bits.
    static const std::string block = [] {
        const std::string dir = fuzz::scratch_path("-block");
        ::mkdir(dir.c_str(), 0700);
        ::mkdir((dir + "/queue").c_str(), 0700);
        return dir;
    }();
    fuzz::write_file(block + "/queue/max_hw_sectors_kb", data, size);
    fuzz::write_file(block + "/queue/dma_alignment", data, size);
    const std::optional<unsigned __int128> number = plain_number(text);
    const std::uint64_t sg_limit = (256ull << 20) - 512;
    const std::uint64_t limit = lnx::max_transfer_bytes(block);
    if (!number || *number == 0 || *number > ~0ull)
        check(limit == 0, "a transfer limit from a text that is no number");
    else
        check(limit == std::min<unsigned __int128>(*number * 1024, sg_limit), "transfer limit is not the KiB read");
    const std::uint32_t mask = lnx::dma_alignment_mask(block);
    check(mask == (number && *number <= 0xffff ? std::uint32_t(*number) : 511u),
          "DMA alignment is not the number read");

    // The read-back of a format: a text passes for at most one table kind,
    // and only one that names that kind's table.
    const lnx::FormatPlan plans[] = {{"gpt", "exfat", "LABEL"}, {"dos", "ntfs", "LABEL"}};
    int passed = 0;
    for (const lnx::FormatPlan &plan : plans) {
        const std::map<std::string, std::string> disk{{"ID_PART_TABLE_TYPE", plan.table}};
        const std::map<std::string, std::string> part{{"ID_FS_TYPE", plan.fileSystem},
                                                      {"ID_FS_LABEL", plan.label}};
        if (lnx::verify_readback(plan, disk, text, part).empty()) {
            ++passed;
            check(text.find("partitiontable") != std::string::npos &&
                      text.find("\"" + plan.table + "\"") != std::string::npos,
                  "a read-back passed without naming its table");
        }
    }
    check(passed <= 1, "a read-back passed as two table kinds");
    return 0;
}
