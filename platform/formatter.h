// Formatting a bridge's disk: clean it, write a partition table of a style,
// one primary partition over the disk, quick-format it, make the new volume
// reachable and label it.
#pragma once

#include <string>

namespace platform
{

struct FormatRequest {
    std::string devicePath; // a disk path (never disk 0: the caller checks)
    std::string style;      // "GPT" or "MBR"
    std::string fileSystem; // "exFAT" or "NTFS"
    std::string label;      // volume label; empty for none
};

class DiskFormatter
{
public:
    virtual ~DiskFormatter() = default;

    // Runs the whole sequence. Returns 0 when every stage succeeded and the
    // result was read back, -1 when the disk is not one the backend may
    // format (unknown, a system disk, mounted elsewhere), -2 when a stage
    // failed or the read-back differs. `output` receives the tools' output,
    // for the log, on every path.
    virtual int format(const FormatRequest &request, std::string *output) = 0;
};

} // namespace platform
