#include "platform/sim/demoline.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim
{

std::string demo_line_text()
{
    return "# The simulated line of mptool-sim. Edit it and start the program again;\n"
           "# remove this folder to start over with factory-fresh enclosures.\n"
           "# Entries: profile, controller, hub, enclosure, stick (see platform/sim/linedescription.h\n"
           "# and platform/sim/enclosureoptions.h for the options).\n"
           "profile realistic\n"
           "controller root0 ports 2\n"
           "controller root1 ports 2\n"
           "hub station at root0:1 ports 4\n"
           "enclosure current at station:1 model=12 firmware=current opal=yes\n"
           "enclosure old at station:2 model=19 firmware=old\n"
           "enclosure golden at station:3 model=24 firmware=golden link=usb2\n"
           "enclosure blank at station:4 model=3 firmware=none\n"
           "stick stick at root1:2 disk=32M\n";
}

bool load_or_create_line_file(const std::string &stateFolder, std::string *text, std::string *error)
{
    std::error_code ec;
    std::filesystem::create_directories(stateFolder, ec);
    if (ec) {
        *error = "cannot create " + stateFolder + ": " + ec.message();
        return false;
    }
    const std::string path = stateFolder + "/line.txt";
    if (!std::filesystem::exists(path, ec)) {
        std::ofstream out(path);
        out << demo_line_text();
        if (!out) {
            *error = "cannot write " + path;
            return false;
        }
    }
    std::ifstream in(path);
    if (!in) {
        *error = "cannot read " + path;
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    *text = s.str();
    return true;
}

} // namespace sim
