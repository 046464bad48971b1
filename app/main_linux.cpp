// mptool: the program an operator runs on a Linux station.
#include "app/programmain.h"
#include "common/standardfds.h"
#include "platform/linux/linuxbackend.h"
#include "platform/linux/stationaccess.h"

#include <cstdio>

int main(int argc, char **argv)
{
    if (!ensure_standard_descriptors())
        return 127;
    // A user who cannot reach the bridges' nodes would otherwise search and
    // find nothing without a word.
    const std::string advice = lnx::check_station_access();
    if (!advice.empty())
        std::fprintf(stderr, "mptool: %s\n", advice.c_str());
    return run_window(argc, argv, std::make_unique<lnx::LinuxBackend>());
}
