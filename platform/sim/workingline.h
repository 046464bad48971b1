// The simulated line of a working directory, as the programs start it.
#pragma once

#include "platform/sim/simbackend.h"

#include <memory>
#include <string>

namespace sim
{

// Builds the line described by "<folder>/line.txt" (written with the demo
// line first when it does not exist) of emulated enclosures whose state
// (flash, eFuse, disk images) lives in `folder`, so that an enclosure keeps
// its firmware from one start to the next. Null, with the reason in *error,
// when the file cannot be read or written or the line is not understood.
std::unique_ptr<SimBackend> open_working_line(const std::string &folder, std::string *error);

} // namespace sim
