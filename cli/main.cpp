#include "cli/climain.h"
#include "cli/linecommand.h"
#ifndef _WIN32
#include "cli/udevrulecommand.h"
#endif
#include "common/processlocale.h"
#include "common/standardfds.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstring>
#include <iostream>

int main(int argc, char **argv)
{
    if (!ensure_standard_descriptors())
        return 127;
    // The access rule needs neither the engine nor a backend.
    if (argc >= 2 && std::strcmp(argv[1], "udev-rule") == 0) {
#ifdef _WIN32
        std::cerr << "mptool-cli: udev-rule: udev is Linux's; a Windows station needs no access rule\n";
        return 2;
#else
        return udev_rule_command(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
#endif
    }
    // The line's database needs neither a backend nor a search.
    if (argc >= 2 && std::strcmp(argv[1], "line") == 0) {
        QCoreApplication app(argc, argv);
        set_process_locale();
        return line_command(app.arguments().mid(2), stdout);
    }
    return cli_main(argc, argv);
}
