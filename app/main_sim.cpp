// mptool-sim: the tool on a simulated line of emulated enclosures.
//
// The line and the enclosures' state (flash, eFuse, disk images) live in
// "sim-line/" below the working directory, so that an enclosure keeps its
// firmware from one start to the next. The line is described by
// "sim-line/line.txt", which the program writes with the demo line the
// first time.
#include "app/programmain.h"
#include "app/simlinereport.h"
#include "common/standardfds.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/workingline.h"

#include <cstdio>
#include <cstring>

namespace
{

const char *mode_text(emu::BootMode mode)
{
    switch (mode) {
    case emu::BootMode::Rom:
        return "boot ROM";
    case emu::BootMode::Normal:
        return "normal firmware";
    case emu::BootMode::Golden:
        return "golden firmware";
    }
    return "?";
}

// What the simulator itself knows of each line entry, beside what the tool sees.
std::string emulator_view(sim::SimLine &line)
{
    std::string out;
    for (const std::string &name : line.deviceNames()) {
        auto *dev = dynamic_cast<sim::EmulatedDevice *>(line.device(name));
        if (!dev)
            continue;
        emu::Enclosure &e = dev->enclosure();
        const emu::EnclosureConfig &c = e.config();
        char uuid[16];
        std::snprintf(uuid, sizeof uuid, "%08X", e.ic_uuid());
        out += "  " + name + ": ";
        if (!c.bridge) {
            out += "a USB stick, not a bridge\n";
            continue;
        }
        out += std::string(e.present() ? "" : "off the bus, ") + mode_text(e.mode()) + ", " +
               (e.link_speed() == emu::LinkSpeed::Super ? "USB 3" : "USB 2") + ", IC UUID " + uuid +
               (c.opal.present ? ", Opal drive" : "") + "\n";
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (!ensure_standard_descriptors())
        return 127;
    const std::string folder = "sim-line";
    std::string error;
    auto backend = sim::open_working_line(folder, &error);
    if (!backend) {
        std::fprintf(stderr, "mptool-sim: %s\n", error.c_str());
        return 1;
    }
    // The window on the simulated line; "--report" prints instead the line
    // as the tool sees it through the platform seam, what the emulator holds
    // behind it, and the tool's device search.
    if (argc < 2 || std::strcmp(argv[1], "--report") != 0)
        return run_window(argc, argv, std::move(backend));
    std::printf("Simulated line (%s/line.txt), as the platform seam shows it:\n%s", folder.c_str(),
                sim_line_report(*backend).c_str());
    std::printf("Emulated devices, as the simulator holds them:\n%s", emulator_view(backend->line()).c_str());
    return run_program(argc, argv, std::move(backend), print_discovery_report);
}
