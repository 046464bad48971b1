// The simulated line runs the system's disk tools through the platform's
// process runner.
#pragma once

#include "platform/processrunner.h"

namespace sim
{

using platform::ProcessResult;
using platform::ProcessRunner;

} // namespace sim
