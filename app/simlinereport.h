// What mptool-sim prints of the line it sees: the USB tree as the platform
// seam reports it, each device's storage path and its INQUIRY identity read
// through device I/O, and the volume on its disk.
#pragma once

#include "platform/platform.h"

#include <string>

std::string sim_line_report(platform::Backend &backend);

// Runs a full device search on the installed backend, as the window will,
// and prints each bridge found with its label and the text of its device
// information query. Needs the application object (it spins the event loop
// until the search is done).
void print_discovery_report();
