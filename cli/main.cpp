#include "cli/climain.h"
#include "cli/udevrulecommand.h"
#include "common/standardfds.h"

#include <cstring>
#include <iostream>

int main(int argc, char **argv)
{
    if (!ensure_standard_descriptors())
        return 127;
    // The access rule needs neither the engine nor a backend.
    if (argc >= 2 && std::strcmp(argv[1], "udev-rule") == 0)
        return udev_rule_command(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
    return cli_main(argc, argv);
}
