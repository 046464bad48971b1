// The description of a simulated production line: host controllers with
// their root hubs, external hubs, and the devices on their ports.
//
// The text is read line by line; '#' starts a comment, blank lines are
// ignored, words are separated by blanks:
//
//   profile fast|realistic                       default timing of every device
//   controller <hub> ports <n>                   a host controller and its root hub
//   hub <name> at <hub>:<port> ports <n>         an external hub on a port
//   enclosure <name> at <hub>:<port> [key=value ...]
//   stick <name> at <hub>:<port> [key=value ...]
//
// Names are 1 to 32 letters, digits, '-' or '_' (a device's name is also the
// name of its folder in the line's state folder). Hubs must be described
// before anything is put on their ports; a port holds one thing. The
// key=value options of a device are kept in order. The line itself reads
//   disk=<size>        the disk image behind the device (default 64M)
//   alignment=<mask>   the adapter's alignment mask: 0, 1, 3, 7, ... (default 3)
//   readonly=yes|no    the disk's volume is read-only
//   profile=fast|realistic   this device's timing, against the line's profile
//   volumefault=short:<file>|alter:<file>  the copy of that file (relative to
//                      the volume's root) written by the preload step comes
//                      out one byte short or with its first byte inverted
// and hands the others to whoever builds the device (enclosureoptions.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim
{

struct LineHub {
    std::string name;
    std::uint32_t ports = 0;
    bool root = false;  // a controller's root hub
    std::string parent; // external hubs: the hub and port they sit on
    std::uint32_t parentPort = 0;
    int lineNumber = 0;
};

struct LineDevice {
    enum Kind { kEnclosure, kStick };
    Kind kind = kEnclosure;
    std::string name;
    std::string hub;
    std::uint32_t port = 0;
    std::vector<std::pair<std::string, std::string>> options;
    int lineNumber = 0;

    // The value of an option, or `fallback` when it is not given.
    std::string option(const std::string &key, const std::string &fallback = {}) const;
};

struct LineDescription {
    std::string profile = "fast";
    std::vector<LineHub> hubs; // in the order described
    std::vector<LineDevice> devices;
};

// Reads a description. False, with "line <n>: <what>" in *error, for the
// first line that is not understood or does not fit what came before.
bool parse_line_description(const std::string &text, LineDescription *line, std::string *error);

// A size with an optional K, M, G or T suffix (powers of 1024). False for
// anything else, zero or a size that does not fit.
bool parse_size(const std::string &text, std::uint64_t *bytes);

} // namespace sim
