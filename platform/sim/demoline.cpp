/*
 * Supplies the text that describes a simulated line and keeps it as line.txt in a state folder.
 * When the folder has no such file, the default text is written there first; an existing file is
 * left alone, so a user's edits survive. The text is returned as it stands, without being parsed
 * or checked here.
 */
#include "platform/sim/demoline.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace sim
{

std::string demo_line_text()
{
    // The names have to agree between lines: the hub `station` sits on port 1 of root0, and the
    // four enclosures refer to it by that name on ports 1 to 4.
    return "# The simulated line of mptool-sim. Edit it and start the program again;\n"
           "# remove this folder to start over with factory-fresh enclosures.\n"
           "#\n"
           "#   profile fast|realistic\n"
           "#   controller <hub> ports <n>\n"
           "#   hub <name> at <hub>:<port> ports <n>\n"
           "#   enclosure <name> at <hub>:<port> [key=value ...]\n"
           "#   stick <name> at <hub>:<port> [key=value ...]\n"
           "#\n"
           "# Every device: disk=<size> alignment=<mask> readonly=yes|no profile=fast|realistic\n"
           "# Enclosures: model=<1..30> firmware=current|old|golden|none opal=no|yes|lockedout|foreign\n"
           "#   uuid=<hex> trackid=<hex> link=usb3|usb2 maxtransfer=<size> flash=<size> flashid=<hex>\n"
           "#   efuse=<offset>:<value> fault=command:<op>[/<code>[/<sub>]]:<n>:status|general|io|gone\n"
           "#   fault=powercut:<n>[:<bytes>][:never] fault=restart:<n>:rom|golden|normal|never\n"
           "#   fault=corrupt:<offset>:<length>:<times> fault=pagehalf:<n>:erased|garbled\n"
           "#   fault=powercut:<kind>:<n>[:seed=<number>][:never]  kind: command flash program erase\n"
           "#     sector page efuse restart cdrom disk opal (the n-th of that kind; command counts all)\n"
           "# Sticks: revision=<text> vendor=<text> product=<text>\n"
           "profile realistic\n"
           "controller root0 ports 2\n"
           "controller root1 ports 2\n"
           "hub station at root0:1 ports 4\n"
           "enclosure current at station:1 model=12 firmware=current opal=yes\n"
           "enclosure old at station:2 model=12 firmware=old\n"
           "enclosure golden at station:3 model=12 firmware=golden link=usb2\n"
           "enclosure blank at station:4 model=12 firmware=none\n"
           "stick stick at root1:2 disk=32M\n";
}

bool load_or_create_line_file(const std::string &stateFolder, std::string *text, std::string *error)
{
    std::error_code ec;
    // A folder that is already there is no error, and missing parents are created too.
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
    // A newly written file is read back as well, so both cases return what is on disk. `out` has
    // left its scope by now, which flushed and closed it.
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
