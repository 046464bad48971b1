/*
 * Turns the argument words into a CliOptions in two stages. One pass over the words fills a local
 * copy, then a row of checks refuses the options that do not go with the command found. The checks
 * wait for the end of the pass because an option can stand before the command it is judged by. The
 * first problem ends the parse with a message, and the caller's CliOptions is written on success
 * alone. The usage text is a separate constant that the parser does not read.
 */
#include "cli/clioptions.h"

bool parse_cli_options(const QStringList &args, CliOptions *options, QString *error)
{
    CliOptions o;
    // o.by starts as "station", so its value cannot show whether --by was given. This flag can,
    // and the check for stats below needs it.
    bool byGiven = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args.at(i);
        // Takes the word after the option as its value and moves i onto it, so that the loop does
        // not read it again as an option or a command. With "--serial" at i = 3 the value is
        // args.at(4) and the loop goes on at 5. The word is taken as it stands, even if it begins
        // with a dash.
        auto value = [&](QString *out) {
            // An empty word counts as missing, because the checks below read an empty
            // settingsFile, uuid, sinceText or csvFile as "not given".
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
        } else if (a == QLatin1String("--all")) {
            o.all = true;
        } else if (a == QLatin1String("--yes")) {
            o.yes = true;
        } else if (a == QLatin1String("--dry-run")) {
            o.dryRun = true;
        } else if (a == QLatin1String("--serial")) {
            if (!value(&o.serial))
                return false;
            o.serialGiven = true;
        } else if (a == QLatin1String("--version")) {
            // Replaces a command read earlier, so "list --version" is no error. Of --version and
            // --help the later one wins.
            o.command = CliOptions::Command::Version;
        } else if (a == QLatin1String("--settings")) {
            if (!value(&o.settingsFile))
                return false;
        } else if (a == QLatin1String("--uuid")) {
            if (!value(&o.uuid))
                return false;
        } else if (a == QLatin1String("--since")) {
            if (!value(&o.sinceText))
                return false;
        } else if (a == QLatin1String("--by")) {
            if (!value(&o.by))
                return false;
            // Refused here because the stats command takes any text other than "day" and "product"
            // as station, so a mistyped grouping would otherwise go unnoticed.
            if (o.by != QLatin1String("station") && o.by != QLatin1String("day") &&
                o.by != QLatin1String("product")) {
                *error = QStringLiteral("--by takes station, day or product");
                return false;
            }
            byGiven = true;
        } else if (a == QLatin1String("--csv")) {
            if (!value(&o.csvFile))
                return false;
        } else if (a == QLatin1String("--device")) {
            QString name;
            if (!value(&name))
                return false;
            // Repeats add up in the order given; the other options that take a value keep the last
            // one.
            o.devices << name;
        } else if (a == QLatin1String("--help") || a == QLatin1String("-h")) {
            o.command = CliOptions::Command::Help;
        } else if (a.startsWith(QLatin1Char('-'))) {
            *error = QStringLiteral("unknown option ") + a;
            return false;
        } else if (o.command != CliOptions::Command::None) {
            // Words after help or version are skipped, so "--help update" shows the help. After
            // another command a second word is refused: "list help" is an error although "list
            // --help" is not. Words with a dash are tested before this, so an unknown option fails
            // even after --help.
            if (o.command == CliOptions::Command::Help || o.command == CliOptions::Command::Version)
                continue;
            *error = QStringLiteral("one command only: ") + a;
            return false;
        } else if (a == QLatin1String("list")) {
            o.command = CliOptions::Command::List;
        } else if (a == QLatin1String("update")) {
            o.command = CliOptions::Command::Update;
        } else if (a == QLatin1String("history")) {
            o.command = CliOptions::Command::History;
        } else if (a == QLatin1String("stats")) {
            o.command = CliOptions::Command::Stats;
        } else if (a == QLatin1String("export")) {
            o.command = CliOptions::Command::Export;
        } else if (a == QLatin1String("help")) {
            o.command = CliOptions::Command::Help;
        } else {
            *error = QStringLiteral("unknown command ") + a;
            return false;
        }
    }
    // Reached with no words at all and with options alone, such as "--json".
    if (o.command == CliOptions::Command::None) {
        *error = QStringLiteral("no command given");
        return false;
    }
    // --serial is kept out of this set because history takes it too. Help and version are not
    // tested against the set, so "--help --all" still gives the help.
    const bool updateOnly = !o.devices.isEmpty() || !o.settingsFile.isEmpty() || o.all || o.yes || o.dryRun;
    if (o.command == CliOptions::Command::List && (updateOnly || o.serialGiven)) {
        *error =
            QStringLiteral("--device, --all, --settings, --serial, --yes and --dry-run apply to update only");
        return false;
    }
    // The commands that read the results store. They share the refusal of the update options but
    // differ in --serial, which the check after the next one sorts out.
    const bool store = o.command == CliOptions::Command::History || o.command == CliOptions::Command::Stats ||
                       o.command == CliOptions::Command::Export;
    if (store && updateOnly) {
        *error = QStringLiteral("--device, --all, --settings, --yes and --dry-run apply to update only");
        return false;
    }
    // The store term is what lets update keep its --serial. "stats --serial S1" has store true and
    // a command other than History, so it fails; "update --serial S1" has store false and passes.
    // --uuid and --since need no such term, as history is the one command that takes them.
    if ((!o.uuid.isEmpty() || !o.sinceText.isEmpty() || (o.serialGiven && store)) &&
        o.command != CliOptions::Command::History) {
        *error = QStringLiteral("--uuid and --since apply to history only, --serial to history and update");
        return false;
    }
    if (byGiven && o.command != CliOptions::Command::Stats) {
        *error = QStringLiteral("--by applies to stats only");
        return false;
    }
    if (!o.csvFile.isEmpty() && o.command != CliOptions::Command::Export) {
        *error = QStringLiteral("--csv applies to export only");
        return false;
    }
    // There is no default file name. After this check the export code can rely on csvFile being
    // filled.
    if (o.command == CliOptions::Command::Export && o.csvFile.isEmpty()) {
        *error = QStringLiteral("export needs --csv FILE");
        return false;
    }
    if (o.command == CliOptions::Command::Export && o.json) {
        *error = QStringLiteral("export writes CSV only; --json applies to list, update, history and stats");
        return false;
    }
    // Both choose the bridges to update, so refusing the pair avoids having to rank one above the
    // other.
    if (o.all && !o.devices.isEmpty()) {
        *error = QStringLiteral("--all and --device exclude each other");
        return false;
    }
    *options = o;
    return true;
}

// Kept in step with the parser by hand: a new option, default or exit status has to be entered
// here as well.
QString cli_usage()
{
    // The pieces are adjacent literals that join into one string, so each line needs its own \n.
    return QStringLiteral(
        "usage: mptool-cli [--sim] list [--json]\n"
        "       mptool-cli [--sim] update [--json] [--settings FILE] [--device NAME]... [--all]\n"
        "                  [--serial TEXT] [--yes] [--dry-run]\n"
        "       mptool-cli history [--serial S] [--uuid U] [--since T] [--json]\n"
        "       mptool-cli stats [--by station|day|product] [--json]\n"
        "       mptool-cli export --csv FILE\n"
        "       mptool-cli udev-rule [--cfg FILE]...\n"
        "       mptool-cli line init|status|sync|release|void ... (mptool-cli line --help)\n"
        "       mptool-cli --version\n"
        "\n"
        "  list        search the bridges and show each one's device information\n"
        "  update      update the bridges with the steps, mode and files of the tool\n"
        "              settings file: by default those of the first bridge's model (as\n"
        "              the window's \"All Devices\"), or those named by --device\n"
        "  history     the recorded results of the working directory's results store,\n"
        "              oldest first: those of one serial number (--serial), one bridge\n"
        "              (--uuid, its IC UUID) and those that ended at or after a time\n"
        "              (--since 2026-12-16 or 2026-12-16T08:00, local time unless\n"
        "              it ends in Z or an offset)\n"
        "  stats       pass rates of the recorded results by station, day or product\n"
        "  export      every recorded result as a CSV file\n"
        "  udev-rule   print the station's udev rule for the bridges' identities and\n"
        "              those of the configuration files named by --cfg\n"
        "  --sim       the simulated line of the working directory (sim-line/), as\n"
        "              mptool-sim builds it; without it, the bridges of this station\n"
        "  --json      one JSON document (list) or one JSON object per line (update)\n"
        "  --settings  the tool settings file to read (default: mptool-sim.ini with\n"
        "              --sim, mptool.ini without, in the working directory)\n"
        "  --device    a bridge's label, device path or IC UUID (8 hex digits; the\n"
        "              IC UUID is the name that stays the same from one search to the next)\n"
        "  --all       every bridge found, of every model\n"
        "  --serial    bar-code mode: the serial number of the one device of the run\n"
        "  --yes       go ahead when the settings select formatting the disk or writing\n"
        "              the shadow MBR (both erase the disk)\n"
        "  --dry-run   print what would run on which device; touch none\n"
        "  --version   print the program's version and the JSON schema\n"
        "\n"
        "Exit status: 0 success (update: every device passed), 1 a device failed or\n"
        "was not updated (also after an interrupt), 2 usage, 3 the run cannot start\n"
        "(history, stats, export: the results store cannot be read, or the CSV file\n"
        "cannot be written), 4 no bridge to update, 5 every device passed but the\n"
        "results store did not keep every result.\n");
}
