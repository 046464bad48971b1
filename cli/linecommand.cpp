/*
 * Carries out the subcommands a station runs against its line's shared database. line_command
 * reads the words, settles which settings file and which service apply, and builds one
 * LineConnection; init, status and sync borrow it, while release and void are done in line_command
 * itself through LineSerials. Reports go to the caller's stream as text or, for init, status and
 * sync, as one JSON object, and problems go to standard error along with the exit status. status
 * and sync also depend on the working directory, because the station's own results store is looked
 * up there.
 */
#include "cli/linecommand.h"

#include "app/engine/lineserialsource.h"
#include "app/engine/qtoolsettings.h"
#include "app/engine/resultsstore.h"
#include "store/lineconnection.h"
#include "store/lineresults.h"
#include "store/lineschema.h"
#include "store/lineserials.h"
#include "store/linesettings.h"
#include "store/stationstore.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace
{

// The fixed int type lets these be returned as exit statuses without a cast. kInDoubt is not a
// failure: status returns it after a complete report.
enum : int { kOk = 0, kUsage = 2, kRefused = 3, kInDoubt = 5 };

void print(std::FILE *to, const QString &text)
{
    // The length written is that of the UTF-8 bytes, not of the QString: "é" is one unit there but
    // two bytes here.
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), to);
    // Flushed at once, so that reports and problems keep their order when both streams end in the
    // same file or terminal.
    std::fflush(to);
}

// Returns the status so that a caller can report and leave in one statement. The text goes to
// standard error even with --json, which keeps the report stream parseable.
int refuse(const QString &text)
{
    print(stderr, QStringLiteral("mptool-cli line: ") + text + QLatin1Char('\n'));
    return kRefused;
}

// For mistakes in the command line only, hence the whole usage text after the reason. Anything
// that fails once the arguments are understood goes through refuse instead.
int usage(const QString &text)
{
    print(stderr, QStringLiteral("mptool-cli line: ") + text + QLatin1Char('\n') + line_usage());
    return kUsage;
}

// An empty string means the option was not given; line_command tests for that before it falls back
// to the settings file or a default.
struct LineArgs {
    QString command;
    QStringList positional;
    QString settingsFile;
    QString service;
    QString cfgFile;
    QString reason;
    bool sim = false;
    bool json = false;
};

// Checks the form only. Options and words may be mixed in any order: "void P1 S1 --reason broken"
// gives the command void, the positional words P1 and S1, and the reason. Whether the command
// exists and how many words it takes is decided by line_command.
bool parse(const QStringList &args, LineArgs *a, QString *error)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args[i];
        // Takes the word after the option and moves i onto it, so that the loop does not meet the
        // value again as a word of its own. arg stays bound to the option, which is why the error
        // can name it.
        const auto value = [&](QString *to) {
            if (i + 1 >= args.size()) {
                *error = arg + QStringLiteral(" needs a value");
                return false;
            }
            *to = args[++i];
            return true;
        };
        if (arg == QLatin1String("--settings")) {
            if (!value(&a->settingsFile))
                return false;
        } else if (arg == QLatin1String("--service")) {
            if (!value(&a->service))
                return false;
        } else if (arg == QLatin1String("--cfg")) {
            if (!value(&a->cfgFile))
                return false;
        } else if (arg == QLatin1String("--reason")) {
            if (!value(&a->reason))
                return false;
        } else if (arg == QLatin1String("--sim")) {
            a->sim = true;
        } else if (arg == QLatin1String("--json")) {
            a->json = true;
        } else if (arg.startsWith(QLatin1String("--"))) {
            *error = QStringLiteral("unknown option ") + arg;
            return false;
        } else if (a->command.isEmpty()) {
            a->command = arg;
        } else {
            // Only a leading "--" marks an option, so a product or serial that begins with a
            // single dash still arrives here as a word.
            a->positional << arg;
        }
    }
    return true;
}

// Wording for the text report. The JSON report gives the raw state and a boolean in_doubt instead.
QString state_word(const LineSerialRow &r)
{
    return r.inDoubt() ? QStringLiteral("IN DOUBT") : QStringLiteral("in progress");
}

// Can be run again: an up-to-date schema gives equal from and to, and an existing pool is
// reported, not replaced. The schema step comes before the pool step, since the pool is kept in
// that database. The report is printed only at the end, so a refusal on the way leaves the output
// stream empty.
int init(const LineArgs &a, const LineSettings &line, const QString &cfgFile, LineConnection &connection,
         std::FILE *out)
{
    QString error;
    if (!connection.open(&error))
        return refuse(error);
    int from = 0, to = 0;
    if (!migrate_line_schema(connection.db(), &from, &to, &error))
        return refuse(error);
    QJsonObject report;
    report[QStringLiteral("service")] = line.service;
    report[QStringLiteral("schema_from")] = from;
    report[QStringLiteral("schema")] = to;
    QString text = from == to ? QStringLiteral("The line database has schema version %1.\n").arg(to)
                              : QStringLiteral("The line database's schema went from version %1 to %2.\n")
                                    .arg(from)
                                    .arg(to);
    // With no configuration file named by --cfg or by the settings, the command stops at the
    // schema and still succeeds; the JSON then has no product or pool keys.
    if (!cfgFile.isEmpty()) {
        QString product, base;
        // The messages of the two file readers get their full stop here, while those of the
        // database calls are printed as they come.
        if (!LineSerialSource::file_serial(cfgFile, &base, &error))
            return refuse(error + QLatin1Char('.'));
        if (!LineSerialSource::file_product(cfgFile, &product, &error))
            return refuse(error + QLatin1Char('.'));
        LineSerials serials(connection);
        bool created = false;
        QString existing;
        if (!serials.createPool(product, base, line.station, &created, &existing, &error))
            return refuse(error);
        // Index 1 is a pool's first serial, formed from the base and the index. Only the sentence
        // about a newly created pool shows it.
        QString first;
        LineSerialSource::format_serial(existing, 1, &first, &error);
        report[QStringLiteral("product")] = product;
        report[QStringLiteral("pool_created")] = created;
        // createPool hands back the pool's own base in both cases, so this can differ from the
        // serial in the configuration file when the pool was there before.
        report[QStringLiteral("pool_base")] = existing;
        text += created ? QStringLiteral("Product \"%1\": serial pool created from \"%2\" (first serial \"%3\").\n")
                              .arg(product, existing, first)
                        : QStringLiteral("Product \"%1\": the serial pool exists (from \"%2\"); the "
                                         "configuration file's serial is not used.\n")
                              .arg(product, existing);
    }
    if (a.json)
        print(out, QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
    else
        print(out, text);
    return kOk;
}

// The rows of this station's store (in the working directory) not yet sent
// to the line: 0 without a store; -1 with the reason in *error when the
// store cannot be read.
int station_unsent(QString *error)
{
    const QString path = results_store_path(QDir::currentPath());
    // A station that has recorded nothing yet has no store, which is not an error. This has to be
    // settled before the open below, which asks for an existing store.
    if (!QFileInfo::exists(path))
        return 0;
    StationStore store(QStringLiteral("mptool-line-command"));
    int count = 0;
    // The count is asked for only once the open has worked. Either failure gives -1, which status
    // must tell apart from a true count of 0.
    if (!store.open(path, StationStore::Open::Existing, error) || !store.unsentCount(&count, error))
        return -1;
    return count;
}

// The outcome is printed before any failure is reported, so a run that breaks off still shows the
// counts it has. Without a store there is nothing to send and the command succeeds.
int sync(const LineArgs &a, LineConnection &connection, std::FILE *out)
{
    const QString path = results_store_path(QDir::currentPath());
    LineSendOutcome outcome;
    QString error;
    bool ok = true;
    if (QFileInfo::exists(path)) {
        StationStore store(QStringLiteral("mptool-line-command"));
        // Sending starts only if the store opened; error then holds the reason of whichever step
        // failed.
        ok = store.open(path, StationStore::Open::Existing, &error) &&
             send_unsent_results(store, connection, &outcome, &error);
    }
    if (a.json) {
        QJsonObject report;
        report[QStringLiteral("sent")] = outcome.sent;
        report[QStringLiteral("remaining")] = outcome.remaining;
        // On failure the reason appears twice, here for the reader of the JSON and on standard
        // error through refuse below.
        if (!ok)
            report[QStringLiteral("error")] = error;
        print(out, QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
    } else {
        QString text = QStringLiteral("%1 result(s) went up to the line; ").arg(outcome.sent);
        // A negative number means the remaining count could not be told. The text says so in
        // words; the JSON carries the number itself.
        text += outcome.remaining < 0 ? QStringLiteral("how many remain unsent is not known.\n")
                                      : QStringLiteral("%1 remain unsent.\n").arg(outcome.remaining);
        print(out, text);
    }
    return ok ? kOk : refuse(error);
}

// Gathers everything first and prints afterwards, so a query that fails leaves the output stream
// empty. The station's own store is treated differently: if it cannot be read, the line's figures
// are still reported and unsent is -1.
int status(const LineArgs &a, const LineSettings &line, LineConnection &connection, std::FILE *out)
{
    QString unsentError;
    const int unsent = station_unsent(&unsentError);
    LineSerials serials(connection);
    QString error;
    QVector<LinePool> pools;
    QVector<LineSerialRow> open;
    if (!serials.pools(&pools, &error) || !serials.openRows(&open, &error))
        return refuse(error);
    std::vector<LineStationCount> counts;
    if (!line_counts_by_station(connection, &counts, &error))
        return refuse(error);
    // Counted once for both forms of the report, because it also decides the exit status.
    int doubt = 0;
    for (const LineSerialRow &r : open)
        doubt += r.inDoubt() ? 1 : 0;
    if (a.json) {
        QJsonObject report;
        report[QStringLiteral("service")] = line.service;
        QJsonArray p;
        for (const LinePool &pool : pools) {
            QJsonObject o;
            o[QStringLiteral("product")] = pool.product;
            o[QStringLiteral("base")] = pool.base;
            o[QStringLiteral("next_index")] = pool.nextIndex;
            o[QStringLiteral("reserved")] = pool.reserved;
            o[QStringLiteral("written")] = pool.written;
            o[QStringLiteral("passed")] = pool.passed;
            o[QStringLiteral("failed")] = pool.failed;
            o[QStringLiteral("released")] = pool.released;
            o[QStringLiteral("void")] = pool.voided;
            p.append(o);
        }
        report[QStringLiteral("pools")] = p;
        QJsonArray rows;
        for (const LineSerialRow &r : open) {
            QJsonObject o;
            o[QStringLiteral("product")] = r.product;
            o[QStringLiteral("serial")] = r.serial;
            o[QStringLiteral("index")] = r.index;
            o[QStringLiteral("state")] = r.state;
            o[QStringLiteral("station")] = r.station;
            o[QStringLiteral("device")] = r.device;
            // Converted to UTC, so the text ends in "Z" whatever time zone the station is set to.
            o[QStringLiteral("reserved_at")] = r.reservedAt.toUTC().toString(Qt::ISODate);
            o[QStringLiteral("in_doubt")] = r.inDoubt();
            rows.append(o);
        }
        report[QStringLiteral("open")] = rows;
        report[QStringLiteral("in_doubt")] = doubt;
        // -1 here means that the station's store could not be read.
        report[QStringLiteral("unsent")] = unsent;
        QJsonArray stations;
        for (const LineStationCount &c : counts) {
            QJsonObject o;
            o[QStringLiteral("station")] = c.station;
            o[QStringLiteral("total")] = c.total;
            o[QStringLiteral("passed")] = c.passed;
            stations.append(o);
        }
        report[QStringLiteral("results_by_station")] = stations;
        print(out, QString::fromUtf8(QJsonDocument(report).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
        // A script can tell 5 from 3: with 5 a full report has been written, with 3 none.
        return doubt > 0 ? kInDoubt : kOk;
    }
    QString text = QStringLiteral("Line database: service \"%1\", schema version %2.\n")
                       .arg(line.service)
                       .arg(line_schema_version());
    if (pools.isEmpty())
        text += QStringLiteral("No serial pool yet.\n");
    for (const LinePool &pool : pools) {
        QString next, err;
        // The next serial is only worked out from the base and index for display; showing it
        // reserves nothing.
        LineSerialSource::format_serial(pool.base, pool.nextIndex, &next, &err);
        // Each single arg fills the lowest placeholder still left, so these calls must keep the
        // order of the sentence: passed, failed, reserved, written, released, void.
        text += QStringLiteral("Product \"%1\": from \"%2\", next \"%3\"; %4 passed, %5 failed, %6 reserved, %7 "
                               "written, %8 released, %9 void.\n")
                    .arg(pool.product, pool.base, next)
                    .arg(pool.passed)
                    .arg(pool.failed)
                    .arg(pool.reserved)
                    .arg(pool.written)
                    .arg(pool.released)
                    .arg(pool.voided);
    }
    // 47 passed of 48 prints as 97.9%. A station with a total of 0 gets "-", which avoids dividing
    // by zero.
    for (const LineStationCount &c : counts)
        text += QStringLiteral("Station \"%1\": %2 result(s) on the line, %3 passed (%4%).\n")
                    .arg(c.station)
                    .arg(c.total)
                    .arg(c.passed)
                    .arg(c.total > 0 ? QString::number(100.0 * double(c.passed) / double(c.total), 'f', 1)
                                     : QStringLiteral("-"));
    // unsentError has a meaning only when unsent is negative. An unreadable store is mentioned
    // here but does not change the exit status.
    text += unsent < 0 ? QStringLiteral("This station's results store cannot be read: %1\n").arg(unsentError)
            : unsent == 0 ? QStringLiteral("This station has sent every result to the line.\n")
                          : QStringLiteral("This station has %1 result(s) not yet sent to the line "
                                           "(\"mptool-cli line sync\" sends them).\n")
                                .arg(unsent);
    // The negative width pads on the right to 11 characters, the length of "in progress", so the
    // serials line up after the shorter "IN DOUBT" too.
    for (const LineSerialRow &r : open)
        text += QStringLiteral("  %1  %2  %3  %4 on %5 (device %6) since %7\n")
                    .arg(state_word(r), -11)
                    .arg(r.serial, r.state, r.product, r.station, r.device,
                         r.reservedAt.toUTC().toString(Qt::ISODate));
    if (doubt > 0)
        text += QStringLiteral("%1 serial(s) in doubt: their station went away during the page step. Check the "
                               "enclosure: \"mptool-cli line release PRODUCT SERIAL\" gives back one whose page "
                               "never got it (state reserved); \"mptool-cli line void PRODUCT SERIAL\" retires "
                               "it for good.\n")
                    .arg(doubt);
    print(out, text);
    return doubt > 0 ? kInDoubt : kOk;
}

} // namespace

// One text serves --help and each usage error. An option added to parse has to be described here
// as well.
QString line_usage()
{
    return QStringLiteral(
        "usage: mptool-cli line init [--service NAME] [--cfg FILE] [--settings FILE] [--sim] [--json]\n"
        "       mptool-cli line status [--service NAME] [--settings FILE] [--sim] [--json]\n"
        "       mptool-cli line sync [--service NAME] [--settings FILE] [--sim] [--json]\n"
        "       mptool-cli line release PRODUCT SERIAL [--service NAME] [--settings FILE] [--sim]\n"
        "       mptool-cli line void PRODUCT SERIAL [--reason TEXT] [--service NAME] [--settings FILE] [--sim]\n"
        "\n"
        "  init      create or migrate the line database's schema (the line's owner\n"
        "            runs it), and the serial pool of the configuration file's product\n"
        "            (--cfg, else the settings' configuration file) from its serial\n"
        "  status    the pools, and the serials reserved or written now; those whose\n"
        "            station went away are IN DOUBT (exit status 5); the line's results\n"
        "            by station; and how many of this station's results are not yet\n"
        "            sent to the line\n"
        "  sync      send this station's unsent results (those of the results store\n"
        "            in the working directory) to the line now, oldest first\n"
        "  release   a reserved serial in doubt goes back to the pool\n"
        "  void      a reserved or written serial in doubt is never handed out\n"
        "  --service the libpq service (default: \"Service\" of the group [Line] of the\n"
        "            tool settings file)\n"
        "  --settings the tool settings file (default: mptool-sim.ini with --sim,\n"
        "            mptool.ini without)\n");
}

// The command line is checked in full before the settings file is read, and no connection object
// exists until a service name is known.
int line_command(const QStringList &args, std::FILE *out)
{
    // The test for an empty list has to come first, since first() needs an element. Help that was
    // asked for goes to out with status 0; a bare "line" is a mistake, so the same text goes to
    // standard error with status 2.
    if (args.isEmpty() || args.contains(QStringLiteral("--help")) || args.first() == QLatin1String("help")) {
        print(args.isEmpty() ? stderr : out, line_usage());
        return args.isEmpty() ? kUsage : kOk;
    }
    LineArgs a;
    QString error;
    if (!parse(args, &a, &error))
        return usage(error);
    // Unknown names must be stopped here, because the end of this function treats whatever is left
    // as release or void. A new command needs an entry in this list and its own branch above that
    // point.
    const QStringList commands = {QStringLiteral("init"), QStringLiteral("status"), QStringLiteral("sync"),
                                  QStringLiteral("release"), QStringLiteral("void")};
    if (!commands.contains(a.command))
        return usage(a.command.isEmpty() ? QStringLiteral("name a command")
                                         : QStringLiteral("unknown command ") + a.command);
    // release and void decide about one serial and need two words, the others none. This check is
    // what allows positional[0] and positional[1] to be read further down.
    const bool decides = a.command == QLatin1String("release") || a.command == QLatin1String("void");
    if (a.positional.size() != (decides ? 2 : 0))
        return usage(decides ? QStringLiteral("%1 takes PRODUCT and SERIAL").arg(a.command)
                             : QStringLiteral("%1 takes no further arguments").arg(a.command));

    // Choosing the default file name is all that --sim does here, so it has no effect when
    // --settings is given.
    const QString settingsFile = !a.settingsFile.isEmpty()
                                     ? a.settingsFile
                                     : QToolSettings::settingsFileName(QLatin1String(a.sim ? "mptool-sim" : "mptool"));
    LineSettings line;
    QString cfgFile = a.cfgFile;
    if (QFileInfo(settingsFile).isFile()) {
        QSettings settings(settingsFile, QSettings::IniFormat);
        line = LineSettings::load(settings);
        // init alone uses a configuration file, so the settings are asked for one only then, and
        // --cfg goes first.
        if (cfgFile.isEmpty() && a.command == QLatin1String("init"))
            cfgFile = settings.value(QStringLiteral("CfgSel")).toString();
    } else {
        // load still runs without a settings file, so line gets its values for absent keys, and
        // --service alone is then enough to go on.
        QSettings none(QString(), QSettings::IniFormat);
        line = LineSettings::load(none);
    }
    // Has to come before the lineMode test: the name from the command line replaces the one from
    // the settings, and may be the only one there is.
    if (!a.service.isEmpty())
        line.service = a.service;
    if (!line.lineMode())
        return refuse(QStringLiteral("no line: name a service with --service, or set \"Service\" in the group "
                                     "[Line] of %1.")
                          .arg(settingsFile));

    LineConnection connection(line.service);
    if (a.command == QLatin1String("init"))
        return init(a, line, cfgFile, connection, out);
    if (a.command == QLatin1String("status"))
        return status(a, line, connection, out);
    if (a.command == QLatin1String("sync"))
        return sync(a, connection, out);
    LineSerials serials(connection);
    const QString &product = a.positional[0];
    const QString &serial = a.positional[1];
    // Whether the serial's state allows the step is left to LineSerials; a refusal comes back as
    // false with the reason in error. A void without --reason is given a standard wording.
    const bool ok = a.command == QLatin1String("release")
                        ? serials.release(product, serial, &error)
                        : serials.voidSerial(product, serial,
                                             a.reason.isEmpty() ? QStringLiteral("voided by an operator") : a.reason,
                                             &error);
    if (!ok)
        return refuse(error);
    print(out, QStringLiteral("Serial \"%1\" of product \"%2\" %3.\n")
                   .arg(serial, product,
                        a.command == QLatin1String("release") ? QStringLiteral("goes back to the pool")
                                                              : QStringLiteral("is void")));
    return kOk;
}
