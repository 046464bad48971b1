// mptool-cli as a script sees it: the program runs in a temporary working
// directory filled like the sample one (images from our image writer, the
// sample configuration files and tool settings), on a simulated line
// described there, and its output is parsed back as JSON.
#include "tests/support/testpaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <ostream>
#include <vector>

namespace
{

QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "cli_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Four enclosures of one chip family (the sample images are made for it) in
// the four states a line meets, and a USB stick that is no bridge.
const char *const kLine = "profile fast\n"
                          "controller root0 ports 2\n"
                          "hub station at root0:1 ports 4\n"
                          "enclosure current at station:1 model=12 firmware=current uuid=11110001\n"
                          "enclosure old at station:2 model=13 firmware=old uuid=11110002\n"
                          "enclosure golden at station:3 model=14 firmware=golden uuid=11110003\n"
                          "enclosure blank at station:4 model=15 firmware=none uuid=11110004\n"
                          "stick stick at root0:2 disk=32M\n";

// The version of the sample normal image.
const char *const kNewFirmware = "2.5.0";

struct CliRun {
    int status = -1;
    QByteArray out;
    QByteArray err;
};

class CliTest : public ::testing::Test
{
public:
    QString path(const QString &name) const { return m_dir.filePath(name); }

    void setting(const QString &key, const QVariant &value)
    {
        QSettings s(path(QStringLiteral("mptool-sim.ini")), QSettings::IniFormat);
        s.setValue(key, value);
        s.sync();
    }

protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(m_dir.isValid());
        QProcess mk;
        mk.start(QString::fromUtf8(testpaths::mkimage()), {QStringLiteral("sample"), m_dir.path()});
        ASSERT_TRUE(mk.waitForFinished(-1));
        ASSERT_EQ(mk.exitCode(), 0) << mk.readAllStandardError().constData();
        const QDir fixtures(QString::fromUtf8(testpaths::fixtures()));
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("configure")));
        const QDir configure(fixtures.filePath(QStringLiteral("configure")));
        for (const QString &cfg : configure.entryList({QStringLiteral("*.cfg")}, QDir::Files))
            copy(configure.filePath(cfg), QStringLiteral("configure/") + cfg);
        copy(fixtures.filePath(QStringLiteral("workdir/mptool-sim.ini")), QStringLiteral("mptool-sim.ini"));
    }

    void copy(const QString &from, const QString &to)
    {
        ASSERT_TRUE(QFile::copy(from, path(to))) << from.toStdString();
        QFile::setPermissions(path(to), QFile::ReadOwner | QFile::WriteOwner);
    }

    void line(const std::string &text)
    {
        ASSERT_TRUE(QDir(m_dir.path()).mkpath(QStringLiteral("sim-line")));
        QFile f(path(QStringLiteral("sim-line/line.txt")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.c_str());
    }

    CliRun cli(const QStringList &args) const
    {
        QProcess p;
        p.setWorkingDirectory(m_dir.path());
        p.start(QString::fromUtf8(testpaths::cli()), args);
        EXPECT_TRUE(p.waitForFinished(-1));
        CliRun r;
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = p.readAllStandardOutput();
        r.err = p.readAllStandardError();
        return r;
    }

    QJsonArray list()
    {
        const CliRun r = cli({QStringLiteral("--sim"), QStringLiteral("list"), QStringLiteral("--json")});
        EXPECT_EQ(r.status, 0) << r.err.constData();
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(r.out, &error);
        EXPECT_EQ(error.error, QJsonParseError::NoError) << r.out.constData();
        EXPECT_TRUE(doc.isArray());
        return doc.array();
    }

    // Every line of an update's output is one JSON object.
    static std::vector<QJsonObject> events(const CliRun &r)
    {
        std::vector<QJsonObject> out;
        for (const QByteArray &text : r.out.split('\n')) {
            if (text.isEmpty())
                continue;
            QJsonParseError error;
            const QJsonDocument doc = QJsonDocument::fromJson(text, &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << text.constData();
            EXPECT_TRUE(doc.isObject()) << text.constData();
            EXPECT_EQ(doc.object().value(QStringLiteral("schema")).toInt(), 1) << text.constData();
            out.push_back(doc.object());
        }
        return out;
    }

    static QString text(const QJsonObject &o, const char *key)
    {
        return o.value(QLatin1String(key)).toString();
    }

private:
    QTemporaryDir m_dir;
};

QStringList strings(const QJsonValue &v)
{
    return v.toVariant().toStringList();
}

// The list shows the bridges only, in line order, each with the fields a
// script reads; what the emulator holds comes back as it is.
TEST_F(CliTest, ListJsonDescribesEveryBridge)
{
    line(kLine);
    const QJsonArray devices = list();
    ASSERT_EQ(devices.size(), 4);
    const char *uuids[] = {"11110001", "11110002", "11110003", "11110004"};
    const char *modes[] = {"Flash", "Flash", "Golden", "Rom"};
    for (int i = 0; i < devices.size(); ++i) {
        const QJsonObject d = devices[i].toObject();
        SCOPED_TRACE(i);
        EXPECT_EQ(d.value(QStringLiteral("schema")).toInt(), 1);
        EXPECT_EQ(d.value(QStringLiteral("index")).toInt(), i);
        EXPECT_EQ(text(d, "ic_uuid"), QLatin1String(uuids[i]));
        EXPECT_EQ(text(d, "boot_mode"), QLatin1String(modes[i]));
        EXPECT_TRUE(text(d, "device_path").startsWith(QLatin1String("\\\\.\\PHYSICALDRIVE")));
        EXPECT_FALSE(text(d, "label").isEmpty());
        EXPECT_FALSE(text(d, "model").isEmpty());
        EXPECT_FALSE(text(d, "link_speed").isEmpty());
        EXPECT_TRUE(d.contains(QStringLiteral("track_id")));
        EXPECT_TRUE(d.contains(QStringLiteral("firmware_date")));
        const QJsonObject volume = d.value(QStringLiteral("volume")).toObject();
        for (const char *key : {"drive", "label", "file_system", "partition_style"})
            EXPECT_TRUE(volume.contains(QLatin1String(key))) << key;
        const QJsonArray page = d.value(QStringLiteral("page")).toArray();
        ASSERT_FALSE(page.isEmpty());
        bool hasSerial = false;
        for (const QJsonValue &item : page)
            hasSerial = hasSerial || text(item.toObject(), "key") == QLatin1String("SERIAL");
        EXPECT_TRUE(hasSerial);
    }
    // The versions differ where the firmware does: the current and the old
    // image, none in the boot ROM.
    EXPECT_NE(text(devices[0].toObject(), "firmware_version"),
              text(devices[1].toObject(), "firmware_version"));
}

// A whole run of the sample settings (golden and normal image, LED, page, in
// parallel) on the four enclosures (of four models: --all): every device
// starts, runs its steps, reports progress up to the whole and passes with
// the serial it got and its CSV record; the summary says so, the program
// exits 0, and the list then shows the new firmware everywhere.
TEST_F(CliTest, UpdateJsonEventsEndInASummaryOfPasses)
{
    line(kLine);
    const CliRun r = cli({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json"),
                          QStringLiteral("--all")});
    EXPECT_EQ(r.status, 0) << r.err.constData();
    const std::vector<QJsonObject> ev = events(r);
    ASSERT_GE(ev.size(), 2u) << r.out.constData() << r.err.constData();

    const QJsonObject first = ev.front();
    EXPECT_EQ(text(first, "event"), QLatin1String("run_started"));
    EXPECT_EQ(text(first, "mode"), QLatin1String("parallel"));
    EXPECT_EQ(strings(first.value(QStringLiteral("steps"))),
              (QStringList{QStringLiteral("firmware"), QStringLiteral("led"), QStringLiteral("page")}));
    EXPECT_EQ(first.value(QStringLiteral("devices")).toArray().size(), 4);

    struct Seen {
        int started = 0, results = 0, steps = 0, lastPercent = -1;
        bool stepBeforeStart = false, pass = false;
        QStringList done;
        QString serial, csv;
    };
    std::map<int, Seen> seen;
    for (std::size_t i = 1; i + 1 < ev.size(); ++i) {
        const QJsonObject &e = ev[i];
        Seen &s = seen[e.value(QStringLiteral("index")).toInt()];
        const QString kind = text(e, "event");
        if (kind == QLatin1String("device_started")) {
            ++s.started;
        } else if (kind == QLatin1String("step")) {
            ++s.steps;
            s.stepBeforeStart = s.stepBeforeStart || s.started == 0;
        } else if (kind == QLatin1String("progress")) {
            s.lastPercent = e.value(QStringLiteral("percent")).toInt();
        } else if (kind == QLatin1String("result")) {
            ++s.results;
            s.pass = e.value(QStringLiteral("pass")).toBool();
            s.done = strings(e.value(QStringLiteral("done_steps")));
            s.serial = text(e, "serial");
            s.csv = text(e, "csv_file");
        } else {
            ADD_FAILURE() << "unexpected event " << kind.toStdString();
        }
    }
    ASSERT_EQ(seen.size(), 4u);
    for (const auto &[index, s] : seen) {
        SCOPED_TRACE(index);
        EXPECT_EQ(s.started, 1);
        EXPECT_EQ(s.results, 1);
        EXPECT_GT(s.steps, 0);
        EXPECT_FALSE(s.stepBeforeStart);
        EXPECT_EQ(s.lastPercent, 100);
        EXPECT_TRUE(s.pass);
        EXPECT_EQ(s.done,
                  (QStringList{QStringLiteral("firmware"), QStringLiteral("led"), QStringLiteral("page")}));
        EXPECT_TRUE(s.serial.startsWith(QLatin1String("PK27"))) << s.serial.toStdString();
        EXPECT_EQ(s.csv, QDir(path(QStringLiteral("csv_log"))).absoluteFilePath(s.serial + ".csv"));
        EXPECT_TRUE(QFile::exists(s.csv)) << s.csv.toStdString();
    }

    const QJsonObject summary = ev.back();
    EXPECT_EQ(text(summary, "event"), QLatin1String("summary"));
    EXPECT_EQ(summary.value(QStringLiteral("passed")).toInt(), 4);
    EXPECT_EQ(summary.value(QStringLiteral("failed")).toInt(), 0);
    EXPECT_EQ(summary.value(QStringLiteral("not_run")).toInt(), 0);
    EXPECT_EQ(summary.value(QStringLiteral("exit_status")).toInt(), 0);
    for (const QJsonValue &v : summary.value(QStringLiteral("results")).toArray()) {
        EXPECT_EQ(text(v.toObject(), "outcome"), QLatin1String("PASS"));
        EXPECT_EQ(text(v.toObject(), "firmware_version"), QLatin1String(kNewFirmware));
    }

    const QJsonArray after = list();
    ASSERT_EQ(after.size(), 4);
    for (const QJsonValue &d : after) {
        EXPECT_EQ(text(d.toObject(), "firmware_version"), QLatin1String(kNewFirmware));
        EXPECT_EQ(text(d.toObject(), "boot_mode"), QLatin1String("Flash"));
    }
}

// A device whose first flash write fails: its result carries the engine's
// reason and no done step, the next device of the serial run is still
// updated, and the program's exit status says that not every device passed.
TEST_F(CliTest, FailingDeviceGivesItsReasonAndANonZeroExit)
{
    line("profile fast\n"
         "controller root0 ports 2\n"
         "enclosure bad at root0:1 model=12 firmware=current uuid=22220001 fault=command:e3/11:1:status\n"
         "enclosure good at root0:2 model=12 firmware=current uuid=22220002\n");
    setting(QStringLiteral("UpdateSettings"), 0x702); // serial mode
    const CliRun r = cli({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json")});
    EXPECT_EQ(r.status, 1) << r.err.constData();
    std::map<QString, QJsonObject> results; // by IC UUID
    QJsonObject summary;
    std::map<int, QString> uuidOf;
    for (const QJsonObject &e : events(r)) {
        if (text(e, "event") == QLatin1String("run_started")) {
            EXPECT_EQ(text(e, "mode"), QLatin1String("serial"));
            for (const QJsonValue &d : e.value(QStringLiteral("devices")).toArray())
                uuidOf[d.toObject().value(QStringLiteral("index")).toInt()] = text(d.toObject(), "ic_uuid");
        } else if (text(e, "event") == QLatin1String("result")) {
            results[uuidOf[e.value(QStringLiteral("index")).toInt()]] = e;
        } else if (text(e, "event") == QLatin1String("summary")) {
            summary = e;
        }
    }
    ASSERT_EQ(results.size(), 2u) << r.out.constData();
    const QJsonObject bad = results[QStringLiteral("22220001")];
    EXPECT_FALSE(bad.value(QStringLiteral("pass")).toBool());
    EXPECT_EQ(text(bad, "reason"), QStringLiteral("Update golden fw failed. (code: -1)"));
    EXPECT_TRUE(bad.value(QStringLiteral("done_steps")).toArray().isEmpty());
    const QJsonObject good = results[QStringLiteral("22220002")];
    EXPECT_TRUE(good.value(QStringLiteral("pass")).toBool());
    EXPECT_TRUE(text(good, "reason").isEmpty());
    EXPECT_EQ(summary.value(QStringLiteral("passed")).toInt(), 1);
    EXPECT_EQ(summary.value(QStringLiteral("failed")).toInt(), 1);
    EXPECT_EQ(summary.value(QStringLiteral("exit_status")).toInt(), 1);
}

// --device takes only the bridges it names (here by IC UUID); the others
// are not touched, and the events name the bridge by its place in the
// search result.
TEST_F(CliTest, DeviceOptionUpdatesOnlyTheBridgesNamed)
{
    line("profile fast\n"
         "controller root0 ports 2\n"
         "enclosure a at root0:1 model=12 firmware=current uuid=33330001\n"
         "enclosure b at root0:2 model=12 firmware=old uuid=33330002\n");
    const QJsonArray before = list();
    ASSERT_EQ(before.size(), 2);
    const CliRun r = cli({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json"),
                          QStringLiteral("--device"), QStringLiteral("0x33330002")});
    EXPECT_EQ(r.status, 0) << r.err.constData();
    const std::vector<QJsonObject> ev = events(r);
    ASSERT_FALSE(ev.empty());
    const QJsonArray devices = ev.front().value(QStringLiteral("devices")).toArray();
    ASSERT_EQ(devices.size(), 1);
    EXPECT_EQ(text(devices[0].toObject(), "ic_uuid"), QStringLiteral("33330002"));
    EXPECT_EQ(ev.back().value(QStringLiteral("passed")).toInt(), 1);
    // The index is the bridge's position in the search result, in every event.
    for (const QJsonObject &e : ev) {
        if (e.contains(QStringLiteral("index"))) {
            EXPECT_EQ(e.value(QStringLiteral("index")).toInt(), 1) << text(e, "event").toStdString();
        }
    }
    EXPECT_EQ(devices[0].toObject().value(QStringLiteral("index")).toInt(), 1);
    EXPECT_EQ(ev.back().value(QStringLiteral("results")).toArray()[0].toObject().value("index").toInt(), 1);

    const QJsonArray after = list();
    ASSERT_EQ(after.size(), 2);
    EXPECT_EQ(text(after[0].toObject(), "firmware_version"), text(before[0].toObject(), "firmware_version"));
    EXPECT_EQ(text(after[1].toObject(), "firmware_version"), QLatin1String(kNewFirmware));
}

// Without --device the run takes the bridges of the first one's model, as
// the window's "All Devices": a bridge of another controller between them
// is left out (and said so), and the events keep the search positions.
// --all takes it too, and its controller does not take the sample images:
// the run is refused before any device is touched.
TEST_F(CliTest, ScopeIsTheFirstBridgesModelAndImagesAreCheckedFirst)
{
    line("profile fast\n"
         "controller root0 ports 3\n"
         "enclosure a at root0:1 model=12 firmware=old uuid=55550001\n"
         "enclosure other at root0:2 model=17 firmware=none uuid=55550002\n"
         "enclosure c at root0:3 model=12 firmware=old uuid=55550003\n");
    const QJsonArray before = list();
    ASSERT_EQ(before.size(), 3);

    const CliRun all = cli({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json"),
                            QStringLiteral("--all")});
    EXPECT_EQ(all.status, 3) << all.err.constData();
    EXPECT_TRUE(all.err.contains("is not made for the")) << all.err.constData();
    EXPECT_TRUE(all.out.isEmpty()) << all.out.constData();
    const QJsonArray untouched = list();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(untouched[i].toObject(), before[i].toObject()) << i;

    const CliRun r = cli({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json")});
    EXPECT_EQ(r.status, 0) << r.err.constData();
    EXPECT_TRUE(r.err.contains("1 of 3 bridges are of another model")) << r.err.constData();
    const std::vector<QJsonObject> ev = events(r);
    ASSERT_FALSE(ev.empty());
    std::vector<int> indexes;
    for (const QJsonValue &d : ev.front().value(QStringLiteral("devices")).toArray())
        indexes.push_back(d.toObject().value(QStringLiteral("index")).toInt());
    EXPECT_EQ(indexes, (std::vector<int>{0, 2}));
    EXPECT_EQ(ev.back().value(QStringLiteral("passed")).toInt(), 2);
    const QJsonArray after = list();
    EXPECT_EQ(text(after[0].toObject(), "firmware_version"), QLatin1String(kNewFirmware));
    EXPECT_EQ(after[1].toObject(), before[1].toObject());
    EXPECT_EQ(text(after[2].toObject(), "firmware_version"), QLatin1String(kNewFirmware));
}

// --dry-run checks what an update checks and says what it would do on which
// device, without --yes for a format step; no device, configuration file or
// record is touched.
TEST_F(CliTest, DryRunTouchesNothing)
{
    line(kLine);
    setting(QStringLiteral("UpdateSettings"), 0x1703); // the sample steps and the format step
    const QJsonArray before = list();
    QFile cfg(path(QStringLiteral("configure/k27_default.cfg")));
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    const QByteArray cfgBefore = cfg.readAll();
    cfg.close();

    const CliRun json = cli({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json"),
                             QStringLiteral("--dry-run")});
    EXPECT_EQ(json.status, 0) << json.err.constData();
    const std::vector<QJsonObject> ev = events(json);
    ASSERT_EQ(ev.size(), 1u) << json.out.constData();
    EXPECT_EQ(text(ev[0], "event"), QLatin1String("dry_run"));
    EXPECT_EQ(strings(ev[0].value(QStringLiteral("steps"))),
              (QStringList{QStringLiteral("firmware"), QStringLiteral("led"), QStringLiteral("page"),
                           QStringLiteral("format")}));
    const QJsonArray devices = ev[0].value(QStringLiteral("devices")).toArray();
    ASSERT_EQ(devices.size(), 1); // the first bridge's model only
    EXPECT_EQ(text(devices[0].toObject(), "ic_uuid"), QLatin1String("11110001"));

    const CliRun plain = cli({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--dry-run"),
                              QStringLiteral("--all")});
    EXPECT_EQ(plain.status, 0) << plain.err.constData();
    EXPECT_TRUE(plain.out.startsWith("Dry run: nothing is touched. An update would take 4 device(s)"))
        << plain.out.constData();
    EXPECT_TRUE(plain.out.contains("IC UUID 11110004")) << plain.out.constData();

    // Without --dry-run the format step needs --yes.
    const CliRun refused = cli({QStringLiteral("--sim"), QStringLiteral("update")});
    EXPECT_EQ(refused.status, 3);
    EXPECT_TRUE(refused.err.contains("add --yes")) << refused.err.constData();

    const QJsonArray after = list();
    for (int i = 0; i < before.size(); ++i)
        EXPECT_EQ(after[i].toObject(), before[i].toObject()) << i;
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    EXPECT_EQ(cfg.readAll(), cfgBefore);
    EXPECT_FALSE(QFile::exists(path(QStringLiteral("csv_log"))));
}

// Bar-code mode with --serial and one device: the device gets exactly that
// serial (no increment), the configuration file holds it, and the result
// names it and the CSV record made under it.
TEST_F(CliTest, BarcodeSerialGoesToTheOneDevice)
{
    line(kLine);
    setting(QStringLiteral("PGSettings"), 0x301); // serial increment and bar-code mode
    const CliRun r = cli({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json"),
                          QStringLiteral("--device"), QStringLiteral("11110002"), QStringLiteral("--serial"),
                          QStringLiteral("SCAN-0042")});
    EXPECT_EQ(r.status, 0) << r.err.constData();
    QJsonObject result;
    for (const QJsonObject &e : events(r))
        if (text(e, "event") == QLatin1String("result"))
            result = e;
    EXPECT_EQ(text(result, "serial"), QLatin1String("SCAN-0042"));
    EXPECT_EQ(text(result, "csv_file"),
              QDir(path(QStringLiteral("csv_log"))).absoluteFilePath("SCAN-0042.csv"));
    EXPECT_TRUE(QFile::exists(text(result, "csv_file")));
    QFile cfg(path(QStringLiteral("configure/k27_default.cfg")));
    ASSERT_TRUE(cfg.open(QIODevice::ReadOnly));
    EXPECT_TRUE(cfg.readAll().contains("SCAN-0042"));
    const QJsonArray after = list();
    QString serial;
    for (const QJsonValue &item : after[1].toObject().value(QStringLiteral("page")).toArray())
        if (text(item.toObject(), "key") == QLatin1String("SERIAL"))
            serial = text(item.toObject(), "text");
    EXPECT_EQ(serial.trimmed(), QStringLiteral("SCAN-0042"));
}

TEST_F(CliTest, VersionNamesTheJsonSchema)
{
    const CliRun r = cli({QStringLiteral("--version")});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.startsWith("mptool-cli ")) << r.out.constData();
    EXPECT_TRUE(r.out.contains("(JSON schema 1)")) << r.out.constData();
}

#ifndef _WIN32
// A hang-up (a dropped SSH session), a termination request, an interrupt or
// a quit request while a serial run is on its first device: that device
// finishes and is updated, the second is not started ("NOT RUN"), the
// program exits 1; a second request only says that it waits. A reader
// that goes away does not cut the run short either.
TEST_F(CliTest, AnInterruptFinishesTheDeviceInProgressAndStartsNoOther)
{
    // Realistic timing, so that the first device is surely still in progress
    // when the requests come (its update takes seconds).
    line("profile realistic\n"
         "controller root0 ports 2\n"
         "enclosure a at root0:1 model=12 firmware=old uuid=44440001\n"
         "enclosure b at root0:2 model=12 firmware=old uuid=44440002\n");
    setting(QStringLiteral("UpdateSettings"), 0x702); // serial mode
    const struct {
        int first, second;
        bool closeOutput;
    } cases[] = {
        {SIGHUP, SIGQUIT, false},
        {SIGTERM, SIGINT, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        QProcess p;
        p.setWorkingDirectory(path(QString()));
        p.start(QString::fromUtf8(testpaths::cli()),
                {QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json")});
        QByteArray seen;
        while (!seen.contains("\"device_started\"") && p.waitForReadyRead(-1))
            seen += p.readAllStandardOutput();
        ASSERT_TRUE(seen.contains("\"device_started\"")) << seen.constData();
        // Never pid 0 (the test's own process group) for a program that is gone.
        const auto signal = [&p](int signo) {
            return p.state() == QProcess::Running && p.processId() > 0 &&
                   ::kill(static_cast<pid_t>(p.processId()), signo) == 0;
        };
        ASSERT_TRUE(signal(c.first));
        // The second request once the first has been answered.
        QByteArray err;
        p.setReadChannel(QProcess::StandardError);
        while (!err.contains("not updated") && p.waitForReadyRead(-1))
            err += p.readAllStandardError();
        p.setReadChannel(QProcess::StandardOutput);
        ASSERT_TRUE(signal(c.second)) << err.constData();
        if (c.closeOutput)
            p.closeReadChannel(QProcess::StandardOutput);
        ASSERT_TRUE(p.waitForFinished(-1));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        err += p.readAllStandardError();
        EXPECT_TRUE(err.contains("the devices in progress are finished; the others are not updated"))
            << err.constData();
        EXPECT_TRUE(err.contains("waiting for the devices in progress to finish")) << err.constData();
        if (!c.closeOutput) {
            CliRun r;
            r.out = seen + p.readAllStandardOutput();
            const std::vector<QJsonObject> ev = events(r);
            ASSERT_FALSE(ev.empty());
            const QJsonObject summary = ev.back();
            EXPECT_EQ(text(summary, "event"), QLatin1String("summary"));
            const QJsonArray results = summary.value(QStringLiteral("results")).toArray();
            ASSERT_EQ(results.size(), 2);
            EXPECT_EQ(text(results[0].toObject(), "outcome"), QLatin1String("PASS"));
            EXPECT_EQ(text(results[1].toObject(), "outcome"), QLatin1String("NOT RUN"));
            EXPECT_EQ(summary.value(QStringLiteral("exit_status")).toInt(), 1);
        }
        const QJsonArray after = list();
        ASSERT_EQ(after.size(), 2);
        EXPECT_EQ(text(after[0].toObject(), "firmware_version"), QLatin1String(kNewFirmware));
        EXPECT_NE(text(after[1].toObject(), "firmware_version"), QLatin1String(kNewFirmware));
    }
}
#endif

// Runs that cannot start say why on standard error, write nothing on
// standard output that a script could take for a result, leave the settings
// file as it was, and exit with their own status.
struct RefusedCase {
    const char *name;
    QStringList args;
    std::function<void(CliTest &)> prepare;
    int status;
    const char *message;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

class CliRefusedTest : public CliTest, public ::testing::WithParamInterface<RefusedCase>
{
};

TEST_P(CliRefusedTest, SaysWhyAndExits)
{
    const RefusedCase &c = GetParam();
    line(kLine);
    if (c.prepare)
        c.prepare(*this);
    QFile ini(path(QStringLiteral("mptool-sim.ini")));
    const QByteArray before = ini.open(QIODevice::ReadOnly) ? ini.readAll() : QByteArray();
    ini.close();

    const CliRun r = cli(c.args);
    EXPECT_EQ(r.status, c.status) << r.err.constData();
    EXPECT_TRUE(r.err.contains(c.message)) << r.err.constData();
    EXPECT_TRUE(r.out.isEmpty()) << r.out.constData();
    QFile again(path(QStringLiteral("mptool-sim.ini")));
    EXPECT_EQ(again.open(QIODevice::ReadOnly) ? again.readAll() : QByteArray(), before);
}

const QStringList kUpdate = {QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json")};

const RefusedCase kRefused[] = {
    {"UnknownOption",
     {QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--fast")},
     {},
     2,
     "unknown option --fast"},
    {"NoCommand", {QStringLiteral("--sim")}, {}, 2, "no command given"},
    {"NoSettingsFile", kUpdate, [](CliTest &t) { QFile::remove(t.path(QStringLiteral("mptool-sim.ini"))); },
     3, "no tool settings file mptool-sim.ini"},
    {"SettingsReset", kUpdate, [](CliTest &t) { t.setting(QStringLiteral("TsVerion"), 0); }, 3,
     "is not a tool settings file"},
    {"MissingFirmwareImage", kUpdate,
     [](CliTest &t) { t.setting(QStringLiteral("FwFlashBinSel"), "gone.bin"); }, 3, "No firmware bin file."},
    {"MissingLedImage", kUpdate, [](CliTest &t) { t.setting(QStringLiteral("LedSel"), QString()); }, 3,
     "No LED binary file."},
    {"NoStep", kUpdate, [](CliTest &t) { t.setting(QStringLiteral("UpdateSettings"), 0x3); }, 3,
     "selects no update step"},
    {"FormatWithoutYes", kUpdate, [](CliTest &t) { t.setting(QStringLiteral("UpdateSettings"), 0x1703); }, 3,
     "add --yes"},
    {"ShadowMbrWithoutYes",
     {QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--all")},
     [](CliTest &t) {
         t.setting(QStringLiteral("UpdateSettings"), 0x2702);
         t.setting(QStringLiteral("ImgSel"), QStringLiteral("NXB_normal_v2.5.0.bin"));
     },
     3,
     "add --yes"},
    {"BarcodeWithoutSerial", kUpdate, [](CliTest &t) { t.setting(QStringLiteral("PGSettings"), 0x301); }, 3,
     "is in bar-code mode"},
    {"BarcodeForTwoDevices",
     {QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--serial"),
      QStringLiteral("SN1")},
     [](CliTest &t) { t.setting(QStringLiteral("PGSettings"), 0x301); },
     3,
     "bar-code mode updates one device at a time"},
    {"SerialWithoutBarcode",
     {QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--serial"), QStringLiteral("SN1")},
     {},
     3,
     "--serial applies to bar-code mode"},
    {"AllWithDevice",
     {QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--all"), QStringLiteral("--device"),
      QStringLiteral("11110001")},
     {},
     2,
     "--all and --device exclude each other"},
    {"NoSuchDevice",
     {QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--device"),
      QStringLiteral("FFFF0000")},
     {},
     4,
     "no bridge is named FFFF0000"},
    {"HistoryWithoutStore", {QStringLiteral("history")}, {}, 3, "there is no such file"},
    {"HistorySinceNoTime",
     {QStringLiteral("history"), QStringLiteral("--since"), QStringLiteral("yesterday")},
     {},
     2,
     "--since yesterday is no date or time"},
    {"StatsByColour", {QStringLiteral("stats"), QStringLiteral("--by"), QStringLiteral("colour")}, {}, 2,
     "--by takes station, day or product"},
    {"ExportWithoutFile", {QStringLiteral("export")}, {}, 2, "export needs --csv FILE"},
    {"UuidForStats", {QStringLiteral("stats"), QStringLiteral("--uuid"), QStringLiteral("11110001")}, {}, 2,
     "--uuid and --since apply to history only"},
    {"NewerStore", {QStringLiteral("stats")},
     [](CliTest &t) {
         QFile f(t.path(QStringLiteral("mptool-results.sqlite")));
         // An SQLite file whose header says layout 99 (user_version at byte 60).
         ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         QByteArray page(4096, '\0');
         page.replace(0, 16, QByteArray("SQLite format 3\0", 16));
         page[16] = 0x10;
         page[18] = page[19] = 1;
         page[21] = 64;
         page[22] = 32;
         page[23] = 32;
         page[31] = 1;
         page[47] = 0; // no schema yet
         page[56 + 3] = 1;
         page[60 + 3] = 99;
         page[100] = 0x0D;
         page[105] = 0x10;
         f.write(page);
     },
     3,
     "newer version"},
};

INSTANTIATE_TEST_SUITE_P(Cli, CliRefusedTest, ::testing::ValuesIn(kRefused),
                         [](const ::testing::TestParamInfo<RefusedCase> &i) {
                             return std::string(i.param.name);
                         });

// Every result of an update is recorded in the working directory's results
// store under the station's name; history, stats and export read it back.
TEST_F(CliTest, UpdateRecordsEveryResultAndTheStoreCommandsReadThemBack)
{
    line(kLine);
    setting(QStringLiteral("Line/Station"), QStringLiteral("line-a; 'one'"));
    const QStringList update{QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json"),
                             QStringLiteral("--all")};
    std::map<QString, QStringList> serialsOf; // IC UUID -> serials, in run order
    for (int run = 0; run < 2; ++run) {
        const CliRun r = cli(update);
        ASSERT_EQ(r.status, 0) << r.err.constData();
        const std::vector<QJsonObject> ev = events(r);
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(text(ev.front(), "results_store"),
                  QDir(path(QString())).absoluteFilePath(QStringLiteral("mptool-results.sqlite")));
        const QJsonObject summary = ev.back();
        EXPECT_EQ(summary.value(QStringLiteral("not_recorded")).toInt(), 0);
        for (const QJsonValue &v : summary.value(QStringLiteral("results")).toArray()) {
            const QJsonObject o = v.toObject();
            EXPECT_TRUE(o.value(QStringLiteral("recorded")).toBool()) << text(o, "record_error").toStdString();
            serialsOf[text(o, "ic_uuid")] << text(o, "serial");
        }
    }
    ASSERT_EQ(serialsOf.size(), 4u);

    const CliRun h = cli({QStringLiteral("history"), QStringLiteral("--uuid"), QStringLiteral("0x11110001"),
                          QStringLiteral("--json")});
    ASSERT_EQ(h.status, 0) << h.err.constData();
    const QJsonArray rows = QJsonDocument::fromJson(h.out).array();
    ASSERT_EQ(rows.size(), 2);
    QStringList serials;
    for (const QJsonValue &v : rows) {
        const QJsonObject o = v.toObject();
        serials << text(o, "serial");
        EXPECT_EQ(text(o, "station"), QLatin1String("line-a; 'one'"));
        EXPECT_EQ(text(o, "outcome"), QLatin1String("PASS"));
        EXPECT_EQ(text(o, "firmware_after"), QLatin1String(kNewFirmware));
        EXPECT_EQ(o.value(QStringLiteral("images")).toArray().size(), 3);
        EXPECT_TRUE(o.value(QStringLiteral("sent_to_line")).isNull());
    }
    EXPECT_EQ(serials, serialsOf[QStringLiteral("11110001")]);
    EXPECT_NE(text(rows[0].toObject(), "run_id"), text(rows[1].toObject(), "run_id"));

    const CliRun bySerial = cli({QStringLiteral("history"), QStringLiteral("--serial"), serials[1]});
    ASSERT_EQ(bySerial.status, 0) << bySerial.err.constData();
    EXPECT_TRUE(bySerial.out.contains("IC UUID 11110001")) << bySerial.out.constData();
    EXPECT_EQ(bySerial.out.count("\n#"), 0) << bySerial.out.constData(); // one record

    const CliRun st = cli({QStringLiteral("stats"), QStringLiteral("--json")});
    ASSERT_EQ(st.status, 0) << st.err.constData();
    const QJsonObject stats = QJsonDocument::fromJson(st.out).object();
    const QJsonArray groups = stats.value(QStringLiteral("groups")).toArray();
    ASSERT_EQ(groups.size(), 1);
    EXPECT_EQ(text(groups[0].toObject(), "key"), QLatin1String("line-a; 'one'"));
    EXPECT_EQ(groups[0].toObject().value(QStringLiteral("devices")).toInt(), 8);
    EXPECT_EQ(groups[0].toObject().value(QStringLiteral("passed")).toInt(), 8);

    const CliRun ex = cli({QStringLiteral("export"), QStringLiteral("--csv"), QStringLiteral("out/all.csv")});
    ASSERT_EQ(ex.status, 0) << ex.err.constData();
    QFile csv(path(QStringLiteral("out/all.csv")));
    ASSERT_TRUE(csv.open(QIODevice::ReadOnly));
    const QByteArray content = csv.readAll();
    EXPECT_TRUE(content.startsWith("id,record_uuid,run_id,station,")) << content.left(200).constData();
    // The station's name holds the separator: quoted as one cell.
    EXPECT_EQ(content.count(",line-a; 'one',"), 8);
    for (const auto &[uuid, list] : serialsOf)
        for (const QString &serial : list)
            EXPECT_TRUE(content.contains("," + serial.toUtf8() + ",")) << serial.toStdString();
}

// A results store that cannot be written: every device still passes, and
// the result events, the summary and the exit status say that its result
// is not recorded.
TEST_F(CliTest, StoreThatCannotBeWrittenShowsInTheSummary)
{
    line(kLine);
    ASSERT_TRUE(QDir(path(QString())).mkdir(QStringLiteral("mptool-results.sqlite")));
    const CliRun r = cli({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--json"),
                          QStringLiteral("--all")});
    EXPECT_EQ(r.status, 5) << r.err.constData();
    int results = 0;
    QJsonObject summary;
    for (const QJsonObject &e : events(r)) {
        if (text(e, "event") == QLatin1String("result")) {
            ++results;
            EXPECT_TRUE(e.value(QStringLiteral("pass")).toBool());
            EXPECT_FALSE(e.value(QStringLiteral("recorded")).toBool(true));
            EXPECT_TRUE(text(e, "record_error").contains(QLatin1String("mptool-results.sqlite")))
                << text(e, "record_error").toStdString();
        } else if (text(e, "event") == QLatin1String("summary")) {
            summary = e;
        }
    }
    EXPECT_EQ(results, 4);
    EXPECT_EQ(summary.value(QStringLiteral("passed")).toInt(), 4);
    EXPECT_EQ(summary.value(QStringLiteral("not_recorded")).toInt(), 4);
    EXPECT_EQ(summary.value(QStringLiteral("exit_status")).toInt(), 5);

    const CliRun t = cli({QStringLiteral("--sim"), QStringLiteral("update"), QStringLiteral("--all")});
    EXPECT_EQ(t.status, 5) << t.err.constData();
    EXPECT_TRUE(t.out.contains("4 result(s) NOT RECORDED in the results store")) << t.out.constData();
    EXPECT_TRUE(t.out.contains("RESULT NOT RECORDED: results store")) << t.out.constData();
}

} // namespace
