// What mptool-sim prints of the line it sees: the USB tree as the platform
// seam reports it, each device's storage path and its INQUIRY identity read
// through device I/O, and the volume on its disk.
#pragma once

#include "platform/platform.h"

#include <string>

std::string sim_line_report(platform::Backend &backend);
