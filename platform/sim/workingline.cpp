/*
 * Turns a working folder into a ready backend in two steps, reading or creating the line file and
 * then building from its text, and reports the first failure.
 */
#include "platform/sim/workingline.h"

#include "platform/sim/demoline.h"
#include "platform/sim/emulateddevice.h"

namespace sim
{

std::unique_ptr<SimBackend> open_working_line(const std::string &folder, std::string *error)
{
    std::string text, reason;
    if (!load_or_create_line_file(folder, &text, &reason)) {
        *error = reason;
        return nullptr;
    }
    auto backend = SimBackend::create(text, folder, emulated_device_factory(), &reason);
    if (!backend)
        *error = folder + "/line.txt: " + reason;
    return backend;
}

} // namespace sim
