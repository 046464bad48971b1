#include "cli/clioptions.h"

bool parse_cli_options(const QStringList &args, CliOptions *options, QString *error)
{
    CliOptions o;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        auto value = [&](QString *out) {
            if (i + 1 >= args.size() || args.at(i + 1).isEmpty()) {
                *error = a + QStringLiteral(" needs a value");
                return false;
            }
            *out = args.at(++i);
            return true;
        };
        if (a == QLatin1String("--json")) {
            o.json = true;
        } else if (a == QLatin1String("--sim")) {
            o.sim = true;
        } else if (a == QLatin1String("--settings")) {
            if (!value(&o.settingsFile))
                return false;
        } else if (a == QLatin1String("--device")) {
            QString name;
            if (!value(&name))
                return false;
            o.devices << name;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.command = CliOptions::Command::Help;
        } else if (a.startsWith(QLatin1Char('-'))) {
            *error = QStringLiteral("unknown option ") + a;
            return false;
        } else if (o.command != CliOptions::Command::None) {
            if (o.command == CliOptions::Command::Help)
                continue;
            *error = QStringLiteral("one command only: ") + a;
            return false;
        } else if (a == QLatin1String("list")) {
            o.command = CliOptions::Command::List;
        } else if (a == QLatin1String("update")) {
            o.command = CliOptions::Command::Update;
        } else if (a == QLatin1String("help")) {
            o.command = CliOptions::Command::Help;
        } else {
            *error = QStringLiteral("unknown command ") + a;
            return false;
        }
    }
    if (o.command == CliOptions::Command::None) {
        *error = QStringLiteral("no command given");
        return false;
    }
    if (o.command == CliOptions::Command::List && (!o.devices.isEmpty() || !o.settingsFile.isEmpty())) {
        *error = QStringLiteral("--device and --settings apply to update only");
        return false;
    }
    *options = o;
    return true;
}

QString cli_usage()
{
    return QStringLiteral("usage: mptool-cli [--sim] list [--json]\n"
                          "       mptool-cli [--sim] update [--json] [--settings FILE] [--device NAME]...\n"
                          "       mptool-cli udev-rule [--cfg FILE]...\n"
                          "\n"
                          "  list        search the bridges and show each one's device information\n"
                          "  update      update every bridge found (or those named by --device) with the\n"
                          "              steps, mode and files of the tool settings file\n"
                          "  udev-rule   print the station's udev rule for the bridges' identities and\n"
                          "              those of the configuration files named by --cfg\n"
                          "  --sim       the simulated line of the working directory (sim-line/), as\n"
                          "              mptool-sim builds it; without it, the bridges of this station\n"
                          "  --json      one JSON document (list) or one JSON object per line (update)\n"
                          "  --settings  the tool settings file to read (default: mptool-sim.ini with\n"
                          "              --sim, mptool.ini without, in the working directory)\n"
                          "  --device    a bridge's label, device path or IC UUID (8 hex digits)\n"
                          "\n"
                          "Exit status: 0 success (update: every device passed), 1 a device failed or\n"
                          "was not updated, 2 usage, 3 the run cannot start, 4 no bridge to update.\n");
}
