#include "cli/climain.h"

#include "app/engine/qfwupdate.h"
#include "app/engine/resultsstore.h"
#include "app/engine/qtoolsettings.h"
#include "app/engine/runsetup.h"
#include "bridge/icseries.h"
#include "cli/clioptions.h"
#include "cli/deviceinfo.h"
#include "cli/historycommand.h"
#include "cli/updatereport.h"
#include "common/processlocale.h"
#include "platform/sim/workingline.h"
#if defined(_WIN32) && defined(MPTOOL_HAVE_WINDOWS_BACKEND)
#include "platform/windows/windowsbackend.h"
#elif !defined(_WIN32)
#include "platform/linux/linuxbackend.h"
#include "platform/linux/stationaccess.h"
#endif
#include "qtbridge/enum_device.h"
#include "qtbridge/qquiry_device.h"
#include "qtbridge/qtlog.h"
#include "store/lineconnection.h"
#include "store/lineschema.h"
#include "store/linesettings.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardItemModel>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include <condition_variable>
#include <io.h>
#include <mutex>
#else
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace
{

enum ExitStatus : int {
    kExitOk = 0,
    kExitDeviceFailed = 1,
    kExitUsage = 2,
    kExitCannotStart = 3,
    kExitNoDevice = 4,
};

// The simulated line's folder below the working directory, as mptool-sim has it.
const char *const kSimLineFolder = "sim-line";

void print(std::FILE *to, const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), to);
    std::fflush(to);
}

void fail(const QString &text)
{
    print(stderr, QStringLiteral("mptool-cli: ") + text + QLatin1Char('\n'));
}

// The layers below write some diagnostics to standard output (the sense
// dump of a failed command, configuration parser errors). The program's own
// output keeps the real standard output; descriptor 1 is pointed at standard
// error for everybody else, so that every line a script reads is ours.
std::FILE *take_standard_output()
{
#ifdef _WIN32
    // The C library's descriptors 1 and 2, in binary mode: the JSON's line
    // ends stay "\n" as on Linux.
    constexpr int kStdout = 1, kStderr = 2;
    std::fflush(stdout);
    const int own = ::_dup(kStdout);
    if (own < 0)
        return stdout;
    std::FILE *out = ::_fdopen(own, "wb");
    if (!out) {
        ::_close(own);
        return stdout;
    }
    if (::_dup2(kStderr, kStdout) < 0) {
        std::fclose(out);
        return stdout;
    }
    return out;
#else
    std::fflush(stdout);
    const int own = ::dup(STDOUT_FILENO);
    if (own < 0)
        return stdout;
    std::FILE *out = ::fdopen(own, "w");
    if (!out) {
        ::close(own);
        return stdout;
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        std::fclose(out);
        return stdout;
    }
    return out;
#endif
}

std::unique_ptr<platform::Backend> make_backend(bool sim)
{
    if (sim) {
        std::string error;
        auto backend = sim::open_working_line(kSimLineFolder, &error);
        if (!backend)
            fail(QStringLiteral("the simulated line cannot start: ") + QString::fromStdString(error));
        return backend;
    }
#if defined(_WIN32) && defined(MPTOOL_HAVE_WINDOWS_BACKEND)
    return platform::windows::makeBackend();
#elif defined(_WIN32)
    fail(QStringLiteral("this build has no backend for the enclosures of a Windows station; "
                        "only the simulated line (--sim) is available"));
    return nullptr;
#else
    // A user who cannot reach the bridges' nodes would otherwise search and
    // find nothing without a word.
    const std::string advice = lnx::check_station_access();
    if (!advice.empty())
        fail(QString::fromStdString(advice));
    return std::make_unique<lnx::LinuxBackend>();
#endif
}

// An update must not end half-way: a bridge whose flash write stops in the
// middle is left without working firmware. While one runs, an interrupt
// (Ctrl-C), a termination request, a hang-up (a dropped SSH session) or a
// quit request ends the run after the devices in progress: the first one
// stops the run from starting any further device, a later one only says
// that the program is waiting. A reader that goes away (a closed pipe) ends
// the output, not the program.
#ifdef _WIN32
// On Windows the console's events stand for the signals: Ctrl-C for the
// interrupt, Ctrl-Break for the quit request, the closing of the console
// window for the hang-up. They arrive on a thread of the system's, which
// hands them to the event loop. After a closing the system ends the process
// a few seconds after the handler returns, so the handler waits there until
// the run is over or the system ends it.
class Interrupts;
std::mutex g_interruptMutex;
std::condition_variable g_interruptDone;
Interrupts *g_interrupts = nullptr;

class Interrupts : public QObject
{
public:
    explicit Interrupts(std::function<void()> first) : m_first(std::move(first))
    {
        {
            std::lock_guard<std::mutex> lock(g_interruptMutex);
            g_interrupts = this;
        }
        ::SetConsoleCtrlHandler(&Interrupts::onEvent, TRUE);
    }
    ~Interrupts() override
    {
        ::SetConsoleCtrlHandler(&Interrupts::onEvent, FALSE);
        std::lock_guard<std::mutex> lock(g_interruptMutex);
        g_interrupts = nullptr;
        g_interruptDone.notify_all();
    }
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

    bool interrupted() const { return m_count > 0; }

private:
    static BOOL WINAPI onEvent(DWORD event)
    {
        const char *what = event == CTRL_C_EVENT       ? "interrupt"
                           : event == CTRL_BREAK_EVENT ? "quit request"
                           : event == CTRL_CLOSE_EVENT ? "hang-up"
                                                       : nullptr;
        std::unique_lock<std::mutex> lock(g_interruptMutex);
        if (!what || !g_interrupts)
            return FALSE;
        Interrupts *self = g_interrupts;
        QMetaObject::invokeMethod(
            self, [self, what] { self->handle(what); }, Qt::QueuedConnection);
        if (event == CTRL_CLOSE_EVENT)
            g_interruptDone.wait(lock, [] { return g_interrupts == nullptr; });
        return TRUE;
    }

    void handle(const char *what)
    {
        if (++m_count == 1) {
            fail(QStringLiteral("%1: the devices in progress are finished; the others are not updated.")
                     .arg(QLatin1String(what)));
            m_first();
        } else {
            fail(QStringLiteral("%1: waiting for the devices in progress to finish.")
                     .arg(QLatin1String(what)));
        }
    }

    std::function<void()> m_first;
    int m_count = 0;
};
#else
int g_interruptPipe[2] = {-1, -1};

extern "C" void on_interrupt(int signo)
{
    const int saved = errno;
    const char c = static_cast<char>(signo);
    const ssize_t n = ::write(g_interruptPipe[1], &c, 1);
    (void)n;
    errno = saved;
}

class Interrupts : public QObject
{
public:
    explicit Interrupts(std::function<void()> first) : m_first(std::move(first))
    {
        struct sigaction sa = {};
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        if (::pipe2(g_interruptPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
            sa.sa_handler = on_interrupt;
            m_notifier = new QSocketNotifier(g_interruptPipe[0], QSocketNotifier::Read, this);
            connect(m_notifier, &QSocketNotifier::activated, this, [this] { drain(); });
        } else {
            // Without a way to hear of them, the requests cannot cut the run short.
            sa.sa_handler = SIG_IGN;
        }
        for (std::size_t i = 0; i < kCount; ++i)
            ::sigaction(kSignals[i], &sa, &m_old[i]);
    }
    ~Interrupts() override
    {
        for (std::size_t i = 0; i < kCount; ++i)
            ::sigaction(kSignals[i], &m_old[i], nullptr);
        delete m_notifier;
        for (int &fd : g_interruptPipe) {
            if (fd >= 0)
                ::close(fd);
            fd = -1;
        }
    }
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

    bool interrupted() const { return m_count > 0; }

private:
    static constexpr std::size_t kCount = 4;
    static constexpr int kSignals[kCount] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

    static const char *name(int signo)
    {
        switch (signo) {
        case SIGINT:
            return "interrupt";
        case SIGTERM:
            return "termination request";
        case SIGHUP:
            return "hang-up";
        default:
            return "quit request";
        }
    }

    void drain()
    {
        char buf[16];
        ssize_t n = 0;
        while ((n = ::read(g_interruptPipe[0], buf, sizeof buf)) > 0)
            for (ssize_t i = 0; i < n; ++i)
                handle(static_cast<unsigned char>(buf[i]));
    }

    void handle(int signo)
    {
        if (++m_count == 1) {
            fail(QStringLiteral("%1: the devices in progress are finished; the others are not updated.")
                     .arg(QLatin1String(name(signo))));
            m_first();
        } else {
            fail(QStringLiteral("%1: waiting for the devices in progress to finish.")
                     .arg(QLatin1String(name(signo))));
        }
    }

    std::function<void()> m_first;
    QSocketNotifier *m_notifier = nullptr;
    struct sigaction m_old[kCount] = {};
    int m_count = 0;
};

#endif

// A full search, as the window starts it; the list belongs to `enumerator`.
Dlist::list *search(ENUM_DEVICE &enumerator)
{
    QEventLoop loop;
    QObject::connect(&enumerator, &ENUM_DEVICE::diskList_isReady, &loop, &QEventLoop::quit);
    enumerator.on_searchDevice_triggered();
    loop.exec();
    return enumerator.deviceList();
}

int list_command(const CliOptions &options, Dlist::list *found, std::FILE *out)
{
    std::vector<ListedDevice> listed;
    for (Dlist::DEVICE_INF &dev : found->devices) {
        ListedDevice d{&dev, FLASH_INF()};
        qQuiry_device query;
        query.Quiry_Device(&dev, d.inf);
        listed.push_back(std::move(d));
    }
    if (options.json) {
        QJsonArray array;
        int index = 0;
        for (const ListedDevice &d : listed)
            array.append(device_listing(*d.dev, index++, d.inf));
        print(out, QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Indented)));
    } else if (listed.empty()) {
        print(out, QStringLiteral("No bridge found.\n"));
    } else {
        print(out, device_table(listed));
    }
    return kExitOk;
}

// Reads the tool settings record without writing the file: a file that is
// missing, or that the window would reset to its defaults (no "TsVerion" or
// 0), is refused, so the run never goes ahead with values nobody chose.
bool read_settings(const QString &file, ToolSettingsData *record)
{
    if (!QFileInfo(file).isFile()) {
        fail(QStringLiteral("no tool settings file %1 in %2. Start the window program once to make "
                            "it, or name one with --settings.")
                 .arg(file, QDir::currentPath()));
        return false;
    }
    {
        QSettings probe(file, QSettings::IniFormat);
        if (probe.status() != QSettings::NoError || probe.value(QStringLiteral("TsVerion")).toUInt() == 0) {
            fail(QStringLiteral("%1 is not a tool settings file (no \"TsVerion\").").arg(file));
            return false;
        }
    }
    QToolSettings settings(file);
    settings.load();
    *record = settings.record();
    return true;
}

QStringList selected_steps(const ToolSettingsData &s)
{
    return UpdateReport::doneStepNames(static_cast<int>((s.UpdateSettings >> 8) & 0x7F));
}

QJsonObject run_description(const ToolSettingsData &s, const QString &settingsFile)
{
    QJsonObject run;
    run[QStringLiteral("backend")] = QString::fromLatin1(platform::backend().name());
    run[QStringLiteral("settings")] = settingsFile;
    run[QStringLiteral("mode")] = s.Update_Parallel() ? QStringLiteral("parallel") : QStringLiteral("serial");
    run[QStringLiteral("steps")] = QJsonArray::fromStringList(selected_steps(s));
    run[QStringLiteral("golden_image")] = s.BinGD();
    run[QStringLiteral("serial_increment")] = s.Serial_inc();
    run[QStringLiteral("write_uuid")] = s.Write_UUID();
    run[QStringLiteral("csv_log")] = s.Gen_csv();
    QJsonObject files;
    files[QStringLiteral("configuration")] = s.cfgFile;
    files[QStringLiteral("normal")] = s.binFlashFile;
    files[QStringLiteral("golden")] = s.goldenFile;
    files[QStringLiteral("led")] = s.ledFile;
    files[QStringLiteral("iso")] = s.isoFile;
    files[QStringLiteral("disk_image")] = s.imgFile;
    files[QStringLiteral("preload")] = s.preloadFolder;
    run[QStringLiteral("files")] = files;
    return run;
}

// The devices of a run, in search order, with their positions in the
// search result.
struct Selection {
    Dlist::DLIST_SEL devs;
    std::vector<int> indexes;
    void add(Dlist::DEVICE_INF *dev, int index)
    {
        devs.push_back(dev);
        indexes.push_back(index);
    }
};

ICSeries series_of(const Dlist::DEVICE_INF &dev)
{
    ICSeries series;
    dev.userData(Dlist::RoleIcSeries, series);
    return series;
}

// Which devices the run takes: those the names select (each name must
// select at least one), every bridge with --all, else the bridges of the
// first one's controller model (the window's "All Devices").
bool select_devices(const CliOptions &options, Dlist::list *found, Selection *sel)
{
    for (const QString &name : options.devices) {
        bool any = false;
        for (Dlist::DEVICE_INF &dev : found->devices)
            any = any || device_matches(dev, name);
        if (!any) {
            fail(QStringLiteral("no bridge is named %1.").arg(name));
            return false;
        }
    }
    if (found->devices.empty())
        return true;
    const std::uint16_t firstModel = series_of(found->devices.front()).model_id();
    int index = 0;
    for (Dlist::DEVICE_INF &dev : found->devices) {
        bool take = false;
        if (!options.devices.isEmpty()) {
            for (const QString &name : options.devices)
                take = take || device_matches(dev, name);
        } else {
            take = options.all || series_of(dev).model_id() == firstModel;
        }
        if (take)
            sel->add(&dev, index);
        ++index;
    }
    if (options.devices.isEmpty() && !options.all && sel->devs.size() < found->devices.size())
        fail(QStringLiteral("%1 of %2 bridges are of another model than the first and are left out; "
                            "name them with --device or take every bridge with --all.")
                 .arg(found->devices.size() - sel->devs.size())
                 .arg(found->devices.size()));
    return true;
}

QString label_of(const Dlist::DEVICE_INF &dev)
{
    return QString::fromStdString(dev.userData(Dlist::RoleDeviceName));
}

int update_command(const CliOptions &options, ENUM_DEVICE &enumerator, std::FILE *out)
{
    const QString settingsFile =
        !options.settingsFile.isEmpty()
            ? options.settingsFile
            : QToolSettings::settingsFileName(QLatin1String(options.sim ? "mptool-sim" : "mptool"));
    ToolSettingsData stored;
    if (!read_settings(settingsFile, &stored))
        return kExitCannotStart;

    // As the window's file rows hold only files that exist, a selection that
    // names a missing file counts as no selection.
    ToolSettingsData settings = existing_files_only(stored);
    const std::pair<FileType, bool> used[] = {
        {FileType::Cfg, true},
        {FileType::FwFlashBin, stored.Step_Fwupdate()},
        {FileType::FwGoldenBin, stored.Step_Fwupdate() && stored.BinGD()},
        {FileType::Iso, stored.Burn_CDROM()},
        {FileType::Img, stored.Write_MBR()},
        {FileType::Preload, stored.Step_PreloadFiles()},
        {FileType::Led, stored.Step_LED()},
    };
    for (const auto &[kind, inUse] : used)
        if (inUse && stored.file(kind) != settings.file(kind))
            fail(QStringLiteral("%1 selects %2, which does not exist; it is left out.")
                     .arg(settingsFile, stored.file(kind)));
    if (selected_steps(settings).isEmpty()) {
        fail(
            QStringLiteral("%1 selects no update step (\"UpdateSettings\" bits 8 to 14).").arg(settingsFile));
        return kExitCannotStart;
    }
    const QString missing = missing_run_input(settings);
    if (!missing.isEmpty()) {
        fail(missing);
        return kExitCannotStart;
    }
    QConfData conf;
    if (!settings.cfgFile.isEmpty() && !load_conf_data(settings.cfgFile, settings.binFlashFile, &conf)) {
        fail(QStringLiteral("the configuration file %1 cannot be read.").arg(settings.cfgFile));
        return kExitCannotStart;
    }
    if (settings.Step_PG() && settings.cfgFile.isEmpty()) {
        fail(QStringLiteral("the parameter page step is selected but no configuration file (\"CfgSel\")."));
        return kExitCannotStart;
    }
    // Bar-code mode: the serial is scanned for one enclosure at a time; a
    // run without one would hand every device the last one scanned.
    const bool barcode = settings.Serial_barcode() && settings.Step_PG();
    if (barcode && (!options.serialGiven || options.serial.isEmpty())) {
        fail(QStringLiteral("%1 is in bar-code mode: name the serial number of the one device to update "
                            "with --serial TEXT (and the device with --device).")
                 .arg(settingsFile));
        return kExitCannotStart;
    }
    if (!barcode && options.serialGiven) {
        fail(QStringLiteral("--serial applies to bar-code mode with the parameter page step; %1 selects "
                            "neither.")
                 .arg(settingsFile));
        return kExitCannotStart;
    }
    if ((settings.Step_Disk() || settings.Write_MBR()) && !options.yes && !options.dryRun) {
        fail(QStringLiteral("%1 selects %2, which erases the disk behind every bridge of the run; add --yes "
                            "to go ahead (--dry-run shows which).")
                 .arg(settingsFile, settings.Step_Disk() && settings.Write_MBR()
                                        ? QStringLiteral("formatting and the shadow MBR")
                                    : settings.Step_Disk() ? QStringLiteral("formatting")
                                                           : QStringLiteral("the shadow MBR")));
        return kExitCannotStart;
    }

    Dlist::list *found = search(enumerator);
    Selection sel;
    if (!select_devices(options, found, &sel))
        return kExitNoDevice;
    const Dlist::DLIST_SEL &devs = sel.devs;
    if (devs.empty()) {
        fail(QStringLiteral("No device to update_start."));
        return kExitNoDevice;
    }
    if (barcode && devs.size() != 1) {
        fail(QStringLiteral("bar-code mode updates one device at a time, and %1 are selected: name the one "
                            "that carries serial number %2 with --device.")
                 .arg(devs.size())
                 .arg(options.serial));
        return kExitCannotStart;
    }
    // No device is touched with an image that is not made for it.
    for (Dlist::DEVICE_INF *dev : devs) {
        const QString mismatch = image_mismatch(settings, series_of(*dev));
        if (!mismatch.isEmpty()) {
            fail(label_of(*dev) + QStringLiteral(": ") + mismatch);
            return kExitCannotStart;
        }
    }

    // On a line the page step takes each serial from the line's database; a
    // run that would need one and cannot reach it does not start.
    const LineSettings line = LineSettings::load(settingsFile);
    if (line.lineMode() && settings.Step_PG() && settings.Serial_inc() && !barcode && !options.dryRun) {
        QString lineError;
        LineConnection connection(line.service);
        if (!connection.open(&lineError) || !check_line_schema(connection.db(), &lineError)) {
            fail(lineError + QStringLiteral(" The run does not start: on a line, serial numbers come from the "
                                            "line database only."));
            return kExitCannotStart;
        }
    }

    QJsonObject description = run_description(settings, settingsFile);
    description[QStringLiteral("results_store")] = results_store_path(QDir::currentPath());
    if (line.lineMode()) {
        description[QStringLiteral("line_service")] = line.service;
        description[QStringLiteral("station")] = line.station;
    }
    if (barcode) {
        description[QStringLiteral("barcode_serial")] = options.serial;
        // The device gets the serial that was named, not the one after it.
        settings.PGSettings &= ~tsbits::Serial_inc;
        description[QStringLiteral("serial_increment")] = false;
    }
    UpdateReport report(devs, options.json, out, nullptr, sel.indexes);
    if (options.dryRun) {
        report.dryRun(description);
        return kExitOk;
    }
    if (barcode) {
        QString error;
        if (!store_serial(settings.cfgFile, settings.binFlashFile, options.serial, &error)) {
            fail(error);
            return kExitCannotStart;
        }
        conf.serial = options.serial;
    }

    QThread controllerThread;
    controllerThread.setObjectName(QStringLiteral("controller"));
    auto *controller = new QFwUpdate;
    const Interrupts interrupts([controller] {
        QMetaObject::invokeMethod(controller, &QFwUpdate::Stop_After_Current, Qt::QueuedConnection);
    });
    controller->setWorkDir(QDir::currentPath());
    attach_results_store(*controller, QDir::currentPath(), settingsFile);
    report.setRecording(true);
    controller->moveToThread(&controllerThread);
    QObject::connect(&enumerator, &ENUM_DEVICE::send_Device_Arrival, controller,
                     &QFwUpdate::RECEIVE_Device_Arrival);
    QObject::connect(controller, &QFwUpdate::Item_Data, &report, &UpdateReport::itemData);
    QObject::connect(controller, &QFwUpdate::Item_Progress_Add, &report, &UpdateReport::progressAdd);
    QObject::connect(controller, &QFwUpdate::Device_Step, &report, &UpdateReport::deviceStep);
    QObject::connect(controller, &QFwUpdate::Device_Record, &report, &UpdateReport::deviceRecord);
    QObject::connect(controller, &QFwUpdate::Device_Result, &report, &UpdateReport::deviceResult);
    QObject::connect(controller, &QFwUpdate::Device_Stored, &report, &UpdateReport::deviceStored);
    QObject::connect(controller, &QFwUpdate::Qidx_Flash_Info, &report, &UpdateReport::flashInfo);
    QEventLoop loop;
    QObject::connect(controller, &QFwUpdate::send_qfwupdate_finished, &loop, &QEventLoop::quit);
    controllerThread.start();

    if (settings.Step_PreloadFiles())
        enumerator.start_device_notify(4);
    report.started(description);
    QFwUpdateData data = compose_run_data(settings, conf);
    data.line = line;
    QMetaObject::invokeMethod(
        controller, [controller, devs, data]() { controller->Start_FwUpdate_Thread(devs, data); },
        Qt::QueuedConnection);
    loop.exec();
    // The hand-over signals queued before the end.
    QCoreApplication::processEvents();
    if (settings.Step_PreloadFiles())
        enumerator.stop_device_notify(4);

    controllerThread.quit();
    controllerThread.wait();
    delete controller;
    report.finished();
    return interrupts.interrupted() ? kExitDeviceFailed : report.exitStatus();
}

} // namespace

int cli_main(int argc, char **argv)
{
#ifndef _WIN32
    std::signal(SIGPIPE, SIG_IGN);
#endif
    std::FILE *out = take_standard_output();
    QCoreApplication app(argc, argv);
    set_process_locale();
    qtlog::install_program_message_handler();
    qtlog::install_forwarding();

    CliOptions options;
    QString error;
    if (!parse_cli_options(app.arguments().mid(1), &options, &error)) {
        fail(error);
        print(stderr, cli_usage());
        return kExitUsage;
    }
    if (options.command == CliOptions::Command::Help) {
        print(out, cli_usage());
        return kExitOk;
    }
    if (options.command == CliOptions::Command::Version) {
        print(out, QStringLiteral("mptool-cli %1 (JSON schema %2)\n")
                       .arg(QLatin1String(MPTOOL_VERSION))
                       .arg(kCliJsonSchema));
        return kExitOk;
    }

    // The results store's commands need neither a backend nor a device.
    if (options.command == CliOptions::Command::History || options.command == CliOptions::Command::Stats ||
        options.command == CliOptions::Command::Export)
        return store_command(options, out);

    std::unique_ptr<platform::Backend> backend = make_backend(options.sim);
    if (!backend)
        return kExitCannotStart;
    platform::ScopedBackend installed(std::move(backend));

    QStandardItemModel model; // gives each device a model index, which the workers' reports carry
    ENUM_DEVICE enumerator(nullptr, &model);
    if (options.command == CliOptions::Command::List)
        return list_command(options, search(enumerator), out);
    return update_command(options, enumerator, out);
}
