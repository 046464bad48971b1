// The line mptool-sim starts with when its state folder holds no line file.
#pragma once

#include <string>

namespace sim
{

// Four enclosures in different states on an external hub (current firmware
// with an Opal drive, old firmware, golden image only, blank flash in the
// boot ROM) and a foreign USB stick on the second controller.
std::string demo_line_text();

// Reads "<stateFolder>/line.txt", writing the demo line there first when the
// file does not exist, so that an operator can edit the line. False, with
// the reason, when the file cannot be read or written.
bool load_or_create_line_file(const std::string &stateFolder, std::string *text, std::string *error);

} // namespace sim
