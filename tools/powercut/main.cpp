// mptool-powercut: the power-cut campaign on the simulated line (see README.md).
#include "tools/powercut/campaign.h"

#include "common/processlocale.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

#include <unistd.h>

namespace
{

// The layers below print some diagnostics (the sense dump of a failed
// command) to standard output; the table keeps the real one, and descriptor
// 1 goes to standard error for everybody else.
std::FILE *take_standard_output()
{
    // Anything still buffered has to leave while descriptor 1 is the real output; flushed later,
    // it would end up on standard error.
    std::fflush(stdout);
    const int own = ::dup(STDOUT_FILENO);
    std::FILE *out = own < 0 ? nullptr : ::fdopen(own, "w");
    // Order matters: the real output is duplicated first, because dup2 replaces descriptor 1. If
    // the redirection fails, closing the duplicate leaves descriptor 1 as it was, so the caller
    // can still print the table through stdout.
    if (!out || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (out)
            std::fclose(out);
        return stdout;
    }
    return out;
}

const char kUsage[] =
    "usage: mptool-powercut [--seed N] [--count N] [--sweep] [--stride N] [--reruns N]\n"
    "                       [--workdir DIR] [--table FILE] [--verbose]\n"
    "  --seed N     the seed every cut index and partial effect is drawn from (default 1)\n"
    "  --count N    seeded runs, the demo states in turn (default 0)\n"
    "  --sweep      also cut at every command index of a full update of one enclosure\n"
    "  --stride N   the sweep takes every Nth index only (default 1)\n"
    "  --reruns N   reruns after the cut before an enclosure counts as bricked (default 3)\n"
    "  --workdir D  the station's working directory (default: a temporary one)\n"
    "  --table F    also write the Markdown table to F\n"
    "Exit status: 0 when nothing was bricked, no serial is on two enclosures, no PASS had\n"
    "wrong content and no serial went backwards; 1 otherwise; 2 when it cannot run.\n";

// Parses a decimal number from 0 to max. On failure *value keeps its old content, so the caller's
// v stays 0.
bool number(const QString &text, qulonglong max, qulonglong *value)
{
    bool ok = false;
    const qulonglong v = text.toULongLong(&ok);
    if (!ok || v > max)
        return false;
    *value = v;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    // Comes before the application object and the campaign, so that whatever they print to stdout
    // already goes to standard error.
    std::FILE *out = take_standard_output();
    QCoreApplication app(argc, argv);
    set_process_locale();
    CampaignOptions o;
    const QStringList args = app.arguments();
    o.command = QStringLiteral("mptool-powercut");
    for (int i = 1; i < args.size(); ++i) {
        const QString &a = args[i];
        // An option that needs a value but stands last matches no branch and ends in the usage
        // text.
        const bool hasValue = i + 1 < args.size();
        qulonglong v = 0;
        if (a == QLatin1String("--sweep")) {
            o.sweep = true;
        } else if (a == QLatin1String("--verbose")) {
            o.verbose = true;
            continue;
        } else if (a == QLatin1String("--seed") && hasValue && number(args[i + 1], ~0ull, &v)) {
            o.seed = v;
            ++i;
        } else if (a == QLatin1String("--count") && hasValue && number(args[i + 1], 1000000, &v)) {
            // The limit of 1000000 given to number() keeps this cast within int.
            o.count = int(v);
            ++i;
        } else if (a == QLatin1String("--stride") && hasValue && number(args[i + 1], 1000000, &v) && v > 0) {
            o.sweepStride = int(v);
            ++i;
        } else if (a == QLatin1String("--reruns") && hasValue && number(args[i + 1], 100, &v) && v > 0) {
            o.maxReruns = int(v);
            ++i;
        } else if (a == QLatin1String("--workdir") && hasValue) {
            o.workDir = args[++i];
            continue;
        } else if (a == QLatin1String("--table") && hasValue) {
            o.table = args[++i];
            continue;
        } else {
            std::fputs(kUsage, stderr);
            return 2;
        }
        // Rebuilds the command line from the options that shape the runs; --verbose, --workdir and
        // --table have already continued past this point. The value branches have advanced i, so
        // args[i] is now the value: "--seed 7 --sweep" adds " --seed 7" and then " --sweep" alone.
        o.command += QLatin1Char(' ') + a;
        if (a != QLatin1String("--sweep"))
            o.command += QLatin1Char(' ') + args[i];
    }
    // With neither seeded runs nor a sweep there is nothing to do, as with "--seed 5" alone.
    if (o.count == 0 && !o.sweep) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const int rc = run_campaign(o, out);
    std::fflush(out);
    return rc;
}
