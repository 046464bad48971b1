/*
 * Erases and formats one disk through diskpart, then checks the outcome. The path gives the disk
 * number, the request is turned into a plan, and the gate must allow the disk twice, the second
 * time right before diskpart starts. After that the code waits for a drive letter, sets the label
 * and compares partition table, file system and label with the plan. Everything the caller should
 * see is gathered in *output, also on failure.
 */
#include "platform/windows/windowsformatter.h"

#include "common/log.h"
#include "platform/devicepaths.h"
#include "platform/volumetext.h"
#include "platform/windows/windowsvolumes.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

namespace platform::windows
{

namespace
{

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

// The plan is usable only when the returned text is empty: disk, style and file system are filled
// in before the label is checked. Style and file system are stored in lower case, which
// diskpart_script and the later comparison rely on.
std::string check_windows_format_request(const FormatRequest &r, std::uint32_t disk, WindowsFormatPlan *plan)
{
    *plan = WindowsFormatPlan();
    plan->disk = disk;
    const std::string style = lower(r.style), fs = lower(r.fileSystem);
    if (style != "gpt" && style != "mbr")
        return "unknown partition style \"" + r.style + "\"";
    if (fs != "exfat" && fs != "ntfs")
        return "unknown file system \"" + r.fileSystem + "\"";
    plan->style = style;
    plan->fileSystem = fs;
    // The count is in UTF-16 units, so a character outside the basic plane counts as two. A
    // negative count marks text that cannot be a label.
    const long units = label_utf16_units(r.label);
    if (units < 0)
        return "the volume label is not valid UTF-8 or holds a control character";
    // A label of 12 units is refused for exfat and accepted for ntfs.
    const long limit = fs == "exfat" ? 11 : 32;
    if (units > limit)
        return "the volume label is longer than " + std::to_string(limit) + " characters";
    if (r.label.find_first_of("\"*/:<>?\\|") != std::string::npos)
        return "the volume label holds a character a label may not hold";
    plan->label = r.label;
    return {};
}

// For disk 2 with gpt and exfat the lines are: select disk 2, clean, convert gpt, create partition
// primary, format quick fs=exfat, assign. The order matters, as each command acts on what the one
// before selected or made, and convert needs the disk emptied by clean.
std::string diskpart_script(const WindowsFormatPlan &plan)
{
    return "select disk " + std::to_string(plan.disk) + "\nclean\nconvert " + plan.style +
           "\ncreate partition primary\nformat quick fs=" + plan.fileSystem + "\nassign\n";
}

// Keeps references to api and volumes, so both must outlive the formatter.
WindowsFormatter::WindowsFormatter(Win32Api &api, WindowsVolumes &volumes, Answered answered)
    : m_api(api), m_volumes(volumes), m_answered(std::move(answered))
{
}

// Gathers the facts afresh on each call; keeping a result would defeat the second check in
// format().
WindowsGateDecision WindowsFormatter::gate(std::uint32_t disk, const UsbDeviceIdentity &checked)
{
    return windows_gate(collect_windows_disk_facts(m_api, disk, m_answered), checked);
}

// Returns 0 on success, -1 when the disk itself is turned down (path, missing bridge identity or
// gate) and -2 for a bad request, a read-only volume or a step that failed. A refusal comes before
// diskpart runs; a -2 after that point can leave the disk already erased.
int WindowsFormatter::format(const FormatRequest &request, std::string *output)
{
    output->clear();
    auto refuse = [&](int code, const std::string &why) {
        *output += "refused: " + why + "\n";
        MP_LOG(LogLevel::Critical, "WindowsFormatter::format", "Refused %s: %s.", request.devicePath.c_str(),
               why.c_str());
        return code;
    };
    std::uint32_t type = kStorageNone;
    const int number = WindowsDevicePaths().parseDevicePath(request.devicePath, &type);
    // Zero and negative numbers are stopped before the cast to unsigned, which would turn -1 into
    // 4294967295.
    if (type != kStorageDisk || number <= 0)
        return refuse(-1, "not the path of a disk other than disk 0: " + request.devicePath);
    const std::uint32_t disk = std::uint32_t(number);
    if (request.usb.empty() || request.icUuid == kIcUuidNotRead)
        return refuse(-1, "the request names no checked bridge");
    WindowsFormatPlan plan;
    if (const std::string why = check_windows_format_request(request, disk, &plan); !why.empty())
        return refuse(-2, why);
    if (const WindowsGateDecision d = gate(disk, request.usb); !d.allowed)
        return refuse(-1, d.reason);

    std::string drive;
    VolumeInfo info;
    // Only a volume that has a drive letter and can be read is able to refuse here. A blank disk
    // without a letter passes, as it must to be formatted at all.
    if (m_volumes.driveOfDisk(request.devicePath, &drive) && m_volumes.volumeInfo(drive, &info) &&
        info.readOnly)
        return refuse(-2, "disk " + std::to_string(disk) + " has the read-only volume " + drive);

    // Once more just before anything is written: the disk number may have
    // passed to another disk meanwhile.
    if (const WindowsGateDecision d = gate(disk, request.usb); !d.allowed)
        return refuse(-1, d.reason + " (just before running diskpart)");
    MP_LOG(LogLevel::Debug, "WindowsFormatter::format",
           "Formatting disk %u, the disk of the bridge with IC UUID %08X at %s.", unsigned(disk),
           unsigned(request.icUuid), describe(request.usb).c_str());
    const std::string script = diskpart_script(plan);
    const ProcessResult r = m_api.runProcess("diskpart", {}, script, toolTimeout);
    *output += "> diskpart\n" + script + r.output;
    // A zero exit code alone does not count as success: the text "100" must also appear in the
    // output.
    if (!r.started || r.timedOut || r.exitCode != 0 || r.output.find("100") == std::string::npos) {
        *output += !r.started ? "diskpart did not start\n"
                   : r.timedOut
                       ? "diskpart did not finish in time\n"
                       : "diskpart did not report completion (exit " + std::to_string(r.exitCode) + ")\n";
        return -2;
    }

    // The drive letter that "assign" gave.
    const auto deadline = std::chrono::steady_clock::now() + driveTimeout;
    // The letter can appear some time after diskpart has ended, hence the polling. The volume is
    // asked before the clock, so even a driveTimeout of 0 gets one try.
    while (!m_volumes.driveOfDisk(request.devicePath, &drive)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            *output += "the new volume got no drive letter\n";
            return -2;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!plan.label.empty()) {
        // The volume call wants a root path, so "E:" becomes "E:\". If it fails, the disk stays
        // formatted, only without its label.
        if (const std::uint32_t e = m_api.setVolumeLabel(drive + "\\", plan.label); e != 0) {
            *output += "the label of " + drive + " was not set (error " + std::to_string(e) + ")\n";
            return -2;
        }
    }

    int style = kStyleUnknown;
    std::uint32_t partitions = 0;
    std::string differs;
    // The first difference found is the one reported. The order carries data as well: volumeInfo
    // refills info, left over from the read-only check, before file system and label are compared.
    if (disk_layout(m_api, disk, &style, &partitions) != 0)
        differs = "the partition table cannot be read";
    else if (style != (plan.style == "gpt" ? kStyleGpt : kStyleMbr))
        differs = "the partition table is not " + plan.style;
    else if (partitions != 1)
        differs = std::to_string(partitions) + " partitions instead of one";
    else if (!m_volumes.volumeInfo(drive, &info) || !info.haveInfo)
        differs = "the volume " + drive + " cannot be read";
    else if (lower(info.fileSystem) != plan.fileSystem)
        differs = "the file system is " + info.fileSystem + ", not " + request.fileSystem;
    else if (info.label != plan.label)
        differs = "the label is \"" + info.label + "\", not \"" + plan.label + "\"";
    if (!differs.empty()) {
        *output += "the result differs: " + differs + "\n";
        return -2;
    }
    *output +=
        "disk " + std::to_string(disk) + " holds one " + info.fileSystem + " volume at " + drive + "\n";
    return 0;
}

} // namespace platform::windows
