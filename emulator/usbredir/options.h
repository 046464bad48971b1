// The command line of the usbredir front end: one --device per enclosure.
#pragma once

#include "emulator/config.h"
#include "emulator/usbredir/redirport.h"

#include <string>
#include <vector>

namespace emu::usb
{

struct PortOptions {
    std::string socket_path;
    EnclosureConfig config;
    TransportOptions transport;
};

struct FrontEndOptions {
    std::string log_path; // empty: standard error
    std::vector<PortOptions> ports;
};

// Reads one device description: comma-separated key=value items (see the
// program's usage text). False, with the reason in *error, for an unknown
// key, a malformed value or a file that cannot be read.
bool parse_device(const std::string &text, PortOptions *port, std::string *error);

// Reads the whole command line (without the program name).
bool parse_command_line(const std::vector<std::string> &args, FrontEndOptions *options, std::string *error);

extern const char *const kUsage;

} // namespace emu::usb
