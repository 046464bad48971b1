// The preload step's way onto a bridge's volume.
//
// The backend opens the volume of a disk only after its own safety gate
// (the disk is a bridge's disk and nothing else uses it; the mount is one the
// tool made, below the tool's mount roots) and hands out a PreloadVolume that
// writes below that mount only. Every write is flushed to the device before
// it returns; a read-back comes from the device, not from cached pages; the
// release unmounts, so that a volume released without an error can be
// unplugged at once.
//
// Every call returns an empty text on success, else the reason.
#pragma once

#include "platform/deviceio.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform
{

class PreloadVolume
{
public:
    virtual ~PreloadVolume() = default;

    // The mount point, for the log.
    virtual std::string root() const = 0;

    // Empty while the volume is still mounted from the disk it was opened
    // on, else why it is not.
    virtual std::string check() = 0;

    // Paths are relative to the root, '/'-separated, without "." or ".."
    // and never followed through a symbolic link on the volume.
    // Creates a folder with its missing parents.
    virtual std::string makeFolder(const std::string &relative) = 0;
    // Copies a regular file (a link or a special file is refused, named in
    // the reason) over the file of that name, then flushes it.
    virtual std::string writeFile(const std::string &relative, const std::string &sourcePath) = 0;
    // Flushes a folder's entries ("" is the root).
    virtual std::string syncFolder(const std::string &relative) = 0;
    // Flushes the whole file system and drops its cached pages.
    virtual std::string syncVolume() = 0;
    // Reads a file back from the device, in order, into `sink`.
    virtual std::string readBack(const std::string &relative,
                                 const std::function<void(const char *, std::size_t)> &sink) = 0;
    // Unmounts the volume. After a failure or without a release the volume
    // is let go as well, without a report.
    virtual std::string release() = 0;
};

struct PreloadOpen {
    std::unique_ptr<PreloadVolume> volume; // null when refused
    bool noVolume = false;                 // refused because the disk holds no volume to write
    std::string reason;                    // why it was refused
};

class Preloader
{
public:
    virtual ~Preloader() = default;
    // Opens the volume of the disk named by a device path, only while the USB
    // device `checked` (the one whose bridge identity the caller confirmed)
    // is behind that disk.
    virtual PreloadOpen open(const std::string &devicePath, const UsbDeviceIdentity &checked) = 0;
};

// The preloader of a backend that cannot preload: it refuses every disk.
class RefusingPreloader : public Preloader
{
public:
    PreloadOpen open(const std::string &devicePath, const UsbDeviceIdentity &checked) override;
};

} // namespace platform
