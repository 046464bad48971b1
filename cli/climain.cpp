#include "cli/climain.h"

#include "app/engine/qfwupdate.h"
#include "app/engine/qtoolsettings.h"
#include "app/engine/runsetup.h"
#include "cli/clioptions.h"
#include "cli/deviceinfo.h"
#include "cli/updatereport.h"
#include "common/processlocale.h"
#include "platform/linux/linuxbackend.h"
#include "platform/linux/stationaccess.h"
#include "platform/sim/workingline.h"
#include "qtbridge/enum_device.h"
#include "qtbridge/qquiry_device.h"
#include "qtbridge/qtlog.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QStandardItemModel>
#include <QThread>

#include <cstdio>
#include <memory>
#include <utility>

#include <csignal>
#include <unistd.h>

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
    // A user who cannot reach the bridges' nodes would otherwise search and
    // find nothing without a word.
    const std::string advice = lnx::check_station_access();
    if (!advice.empty())
        fail(QString::fromStdString(advice));
    return std::make_unique<lnx::LinuxBackend>();
}

// An update must not end half-way: a bridge whose flash write stops in the
// middle is left without working firmware. While one runs, an interrupt or
// a termination request is only answered with a note, and a reader that
// goes away (a closed pipe) ends the output, not the program.
extern "C" void note_update_running(int)
{
    static const char note[] = "mptool-cli: an update is running; it ends when every device is done.\n";
    const ssize_t n = ::write(STDERR_FILENO, note, sizeof note - 1);
    (void)n;
}

class UpdateSignals
{
public:
    UpdateSignals()
    {
        struct sigaction note = {};
        note.sa_handler = note_update_running;
        sigemptyset(&note.sa_mask);
        note.sa_flags = SA_RESTART;
        ::sigaction(SIGINT, &note, &m_int);
        ::sigaction(SIGTERM, &note, &m_term);
    }
    ~UpdateSignals()
    {
        ::sigaction(SIGINT, &m_int, nullptr);
        ::sigaction(SIGTERM, &m_term, nullptr);
    }
    UpdateSignals(const UpdateSignals &) = delete;
    UpdateSignals &operator=(const UpdateSignals &) = delete;

private:
    struct sigaction m_int = {};
    struct sigaction m_term = {};
};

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

// Which devices the run takes: all, or those the names select (each name
// must select at least one).
bool select_devices(const CliOptions &options, Dlist::list *found, Dlist::DLIST_SEL *devs)
{
    for (Dlist::DEVICE_INF &dev : found->devices) {
        bool take = options.devices.isEmpty();
        for (const QString &name : options.devices)
            take = take || device_matches(dev, name);
        if (take)
            devs->push_back(&dev);
    }
    for (const QString &name : options.devices) {
        bool any = false;
        for (Dlist::DEVICE_INF &dev : found->devices)
            any = any || device_matches(dev, name);
        if (!any) {
            fail(QStringLiteral("no bridge is named %1.").arg(name));
            return false;
        }
    }
    return true;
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
    const ToolSettingsData settings = existing_files_only(stored);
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

    Dlist::list *found = search(enumerator);
    Dlist::DLIST_SEL devs;
    if (!select_devices(options, found, &devs))
        return kExitNoDevice;
    if (devs.empty()) {
        fail(QStringLiteral("No device to update_start."));
        return kExitNoDevice;
    }

    const UpdateSignals guard;
    UpdateReport report(devs, options.json, out);
    QThread controllerThread;
    controllerThread.setObjectName(QStringLiteral("controller"));
    auto *controller = new QFwUpdate;
    controller->setWorkDir(QDir::currentPath());
    controller->moveToThread(&controllerThread);
    QObject::connect(&enumerator, &ENUM_DEVICE::send_Device_Arrival, controller,
                     &QFwUpdate::RECEIVE_Device_Arrival);
    QObject::connect(controller, &QFwUpdate::Item_Data, &report, &UpdateReport::itemData);
    QObject::connect(controller, &QFwUpdate::Item_Progress_Add, &report, &UpdateReport::progressAdd);
    QObject::connect(controller, &QFwUpdate::Device_Step, &report, &UpdateReport::deviceStep);
    QObject::connect(controller, &QFwUpdate::Device_Result, &report, &UpdateReport::deviceResult);
    QObject::connect(controller, &QFwUpdate::Qidx_Flash_Info, &report, &UpdateReport::flashInfo);
    QEventLoop loop;
    QObject::connect(controller, &QFwUpdate::send_qfwupdate_finished, &loop, &QEventLoop::quit);
    controllerThread.start();

    if (settings.Step_PreloadFiles())
        enumerator.start_device_notify(4);
    report.started(run_description(settings, settingsFile));
    const QFwUpdateData data = compose_run_data(settings, conf);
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
    return report.exitStatus() == 0 ? kExitOk : kExitDeviceFailed;
}

} // namespace

int cli_main(int argc, char **argv)
{
    std::signal(SIGPIPE, SIG_IGN);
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
