// The window during an update on the simulated line: 8 enclosures updated in
// parallel with every step an operator of a line runs (golden and normal
// firmware, LED, the page with serial increment, disk format and preload),
// CSV and statistics on. Figures of each run, then the median and the worst
// over the runs:
//  1. the longest gap of the GUI event loop from the F6 key press (its own
//     handling included) to the end of the run, measured by a zero-interval
//     timer (the goal is at most 16 ms, one frame);
//  2. the F6 handling itself, and the time from F6 to the first row showing
//     "UPDATING".
// A program that prints its figures; nothing here is a pass / fail test.
//
//   window_bench [fast|realistic] [--runs N] [--gaps-out FILE] [--trace-long MS]
//
// realistic timing and 5 runs unless given. --gaps-out writes the gaps of
// the run with the longest gap, one line per gap of at least 1 ms (shorter
// ones are the loop waiting for work): "<ms since F6> <gap ms>".
// --trace-long prints every event whose handling took longer than MS
// milliseconds, with its receiver, to find what holds the loop.
//
// The GUI thread's CPU time is the thread's own clock: in a virtual machine
// that does not account stolen time it also counts the moments the host
// gave the core to another guest, so it is an upper bound of the work.
#include "app/engine/qfwupdate.h"
#include "app/engine/qtoolsettings.h"
#include "app/mainwindow.h"
#include "app/panels/msgbox.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/simbackend.h"
#include "qtbridge/enum_device.h"
#include "tools/imagewriter/imagewriter.h"
#include "ui_mainwindow.h"
#include "tests/support/testpaths.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <time.h>

namespace
{

namespace iw = imagewriter;
using Clock = std::chrono::steady_clock;

constexpr int kEnclosures = 8;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// The calling thread's CPU time in milliseconds.
double thread_cpu_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Times the handling of every event of the GUI thread; with a threshold,
// reports the long ones with the thread's own CPU time and its context
// switches meanwhile: CPU time is the handler's work, voluntary switches
// its waits (a disk, a lock), involuntary ones the scheduler giving the
// core to another thread.
class TimedApp : public QApplication
{
public:
    TimedApp(int &argc, char **argv) : QApplication(argc, argv) {}

    double traceMs = 0;     // 0: no report
    Clock::time_point f6{}; // while a run is measured: its F6

    bool notify(QObject *receiver, QEvent *event) override
    {
        if (traceMs <= 0 || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        const int type = event->type();
        const char *cls = receiver->metaObject()->className();
        const QString name = receiver->objectName();
        const char *parent = receiver->parent() ? receiver->parent()->metaObject()->className() : "none";
        ++m_depth;
        const Usage before = usage();
        const bool result = QApplication::notify(receiver, event);
        const Usage after = usage();
        --m_depth;
        const double took = ms(after.wall - before.wall);
        if (took > traceMs) {
            char when[48] = "outside a run";
            if (f6 != Clock::time_point{})
                std::snprintf(when, sizeof when, "F6 + %.0f ms", ms(before.wall - f6));
            std::fprintf(
                stderr,
                "window_bench: %*s[%s] %.2f ms (cpu %.2f ms, waits %ld, preempted %ld) in event %d to %s "
                "\"%s\" (child of %s)\n",
                m_depth * 2, "", when, took, after.cpu - before.cpu, after.waits - before.waits,
                after.preempted - before.preempted, type, cls, qPrintable(name), parent);
        }
        return result;
    }

private:
    struct Usage {
        Clock::time_point wall;
        double cpu; // ms
        long waits, preempted;
    };
    static Usage usage()
    {
        Usage u;
        u.wall = Clock::now();
        u.cpu = thread_cpu_ms();
        rusage r{};
        getrusage(RUSAGE_THREAD, &r);
        u.waits = r.ru_nvcsw;
        u.preempted = r.ru_nivcsw;
        return u;
    }
    int m_depth = 0;
};

bool spin_until(const std::function<bool()> &done, int deadlineMs)
{
    QDeadlineTimer deadline(deadlineMs);
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

std::string line_text(const std::string &profile, int enclosures)
{
    static const char *states[] = {"current", "old", "golden", "none"};
    std::string text = "profile " + profile + "\ncontroller root0 ports 2\nhub station at root0:1 ports 8\n";
    for (int i = 0; i < enclosures; ++i)
        text += "enclosure e" + std::to_string(i) + " at station:" + std::to_string(i + 1) +
                " model=12 firmware=" + states[i % 4] + "\n";
    return text;
}

// Images of the line's controller (chip id 3), an LED image, a
// configuration file, a preload folder, and tool settings that choose them
// with every step of the run, in the working directory.
bool write_samples(const char *configure, const QString &settingsFile)
{
    iw::FirmwareSpec n = iw::normal_spec(3);
    n.major = 2;
    n.minor = 5;
    n.patch = 1;
    n.segments = {iw::Segment{0x20000, iw::pattern(100000, 3)}};
    iw::FirmwareSpec g = iw::golden_spec(3);
    g.major = 1;
    g.segments = {iw::Segment{0x10000, iw::pattern(50000, 11)}};
    for (const char *folder : {"gdfw", "led", "configure", "preload/docs"})
        QDir().mkpath(QString::fromLatin1(folder));
    if (!iw::write_file("normal.bin", iw::build_firmware(n)) ||
        !iw::write_file("gdfw/golden.bin", iw::build_firmware(g)) ||
        !iw::write_file("led/led.bin", iw::build_led(0x7C000, iw::pattern(6000, 5))) ||
        !iw::write_file("preload/readme.txt", iw::pattern(2000, 7)) ||
        !iw::write_file("preload/docs/manual.bin", iw::pattern(200000, 9)) ||
        !QFile::copy(QString::fromLatin1(configure), "configure/k27_default.cfg") ||
        !QFile::setPermissions("configure/k27_default.cfg", QFile::ReadOwner | QFile::WriteOwner))
        return false;

    ToolSettingsData d = ToolSettingsData::defaults();
    d.UpdateSettings = tsbits::Update_Parallel | tsbits::BinGD | tsbits::Step_Fwupdate | tsbits::Step_LED |
                       tsbits::Step_PG | tsbits::Step_Disk | tsbits::Step_PreloadFiles;
    d.PGSettings = tsbits::Serial_inc;
    d.ViewSettings = tsbits::View_cfg | tsbits::View_fwflash | tsbits::View_fwgolden | tsbits::View_ledbin |
                     tsbits::View_preload;
    d.CSV = tsbits::Gen_csv;
    d.cfgFile = "configure/k27_default.cfg";
    d.binFlashFile = "normal.bin";
    d.goldenFile = "gdfw/golden.bin";
    d.ledFile = "led/led.bin";
    d.preloadFolder = "preload";
    QToolSettings settings(settingsFile);
    settings.setRecord(d);
    settings.save();
    return settings.status() == QSettings::NoError;
}

int rows_with(QStandardItemModel *model, const QString &status)
{
    int n = 0;
    for (int r = 0; r < model->rowCount(); ++r)
        n += model->item(r, 2) && model->item(r, 2)->text().startsWith(status);
    return n;
}

struct Gap {
    double at;     // ms since F6, where the gap starts
    double length; // ms
};

struct Run {
    bool ok = false;
    int pass = 0, fail = 0;
    double longest = 0, longestAt = 0;
    double longestCpu = 0; // the GUI thread's own CPU time in its busiest gap
    double f6Handling = 0;
    double firstUpdating = -1;
    double total = 0;
    std::vector<Gap> gaps;
};

// One run in a fresh working directory on a fresh line.
Run one_run(int argc, char **argv, const std::string &profile)
{
    Run run;
    QTemporaryDir dir;
    const QString saved = QDir::currentPath();
    QDir::setCurrent(dir.path());
    struct Back {
        QString to;
        ~Back() { QDir::setCurrent(to); }
    } back{saved};
    if (!write_samples((std::string(testpaths::fixtures()) + "/configure/k27_default.cfg").c_str(),
                       QToolSettings::settingsFileName(QCoreApplication::applicationFilePath()))) {
        std::fprintf(stderr, "window_bench: cannot write the sample files\n");
        return run;
    }
    std::string error;
    auto backend =
        sim::SimBackend::create(line_text(profile, kEnclosures), dir.filePath("line").toStdString(),
                                sim::emulated_device_factory(), &error);
    if (!backend) {
        std::fprintf(stderr, "window_bench: %s\n", error.c_str());
        return run;
    }
    platform::ScopedBackend scope(std::move(backend));
    MainWindow window(argc, argv);
    window.show();
    Ui::MainWindow *ui = window.form();
    QStandardItemModel *model = window.deviceModel();
    spin_until([&] { return ui->actionUpdate->isEnabled() && window.currentDeviceList(); }, 120000);
    if (window.currentSelection().size() != kEnclosures) {
        std::fprintf(stderr, "window_bench: %zu devices selected, not %d\n", window.currentSelection().size(),
                     kEnclosures);
        return run;
    }
    if (!ui->actionMP_Analyse->isChecked())
        ui->actionMP_Analyse->trigger();
    if (ui->preload_file_comboBox->currentText() != "preload" ||
        ui->ledbin_comboBox->currentText().isEmpty()) {
        std::fprintf(stderr, "window_bench: the preload folder or the LED image is not selected\n");
        return run;
    }

    bool finished = false;
    QObject::connect(window.controller(), &QFwUpdate::send_qfwupdate_finished, &window,
                     [&] { finished = true; });
    Clock::time_point f6{}, firstUpdating{};
    QObject::connect(model, &QStandardItemModel::dataChanged, &window, [&] {
        if (firstUpdating == Clock::time_point{} && rows_with(model, "UPDATING") > 0)
            firstUpdating = Clock::now();
    });
    Clock::time_point last{};
    double lastCpu = 0;
    QTimer tick;
    tick.setInterval(0);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const auto now = Clock::now();
        const double cpu = thread_cpu_ms();
        run.longestCpu = std::max(run.longestCpu, cpu - lastCpu);
        lastCpu = cpu;
        const double gap = ms(now - last);
        if (gap >= 1.0)
            run.gaps.push_back({ms(last - f6), gap});
        if (gap > run.longest) {
            run.longest = gap;
            run.longestAt = ms(last - f6);
        }
        last = now;
    });

    // Whatever the window's start-up left in the queue is on disk: the run
    // measures its own saves only.
    window.saves().flush();
    QApplication::processEvents();
    f6 = Clock::now();
    static_cast<TimedApp *>(qApp)->f6 = f6;
    last = f6;
    lastCpu = thread_cpu_ms();
    tick.start();
    QTest::keyClick(&window, Qt::Key_F6);
    run.f6Handling = ms(Clock::now() - f6);
    const bool ended = spin_until([&] { return finished; }, 600000);
    // The run's end as the window takes it: the controls come back.
    spin_until([&] { return ui->actionUpdate->isEnabled(); }, 5000);
    tick.stop();
    static_cast<TimedApp *>(qApp)->f6 = {};
    run.total = ms(Clock::now() - f6);
    if (firstUpdating != Clock::time_point{})
        run.firstUpdating = ms(firstUpdating - f6);
    run.pass = rows_with(model, "PASS");
    run.fail = rows_with(model, "FAIL");
    run.ok = ended && run.pass == kEnclosures && window.statistics().total() == unsigned(kEnclosures);
    if (!run.ok)
        std::fprintf(stderr, "window_bench: the run %s: %d PASS, %d FAIL, %u counted\n",
                     ended ? "ended" : "did not end", run.pass, run.fail, window.statistics().total());
    return run;
}

// The machine's load (1-minute average), for the figures' context.
std::string load_average()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    if (!f.open(QIODevice::ReadOnly))
        return "unknown";
    return f.readLine().split(' ').value(0).toStdString();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApp app(argc, argv);
    std::string profile = "realistic";
    int runs = 5;
    const char *gapsOut = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--runs") && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--gaps-out") && i + 1 < argc)
            gapsOut = argv[++i];
        else if (!std::strcmp(argv[i], "--trace-long") && i + 1 < argc)
            app.traceMs = std::atof(argv[++i]);
        else if (argv[i][0] != '-')
            profile = argv[i];
        else {
            std::fprintf(stderr, "usage: window_bench [fast|realistic] [--runs N] [--gaps-out FILE] "
                                 "[--trace-long MS]\n");
            return 2;
        }
    }
    panels::set_msgbox_hook([](panels::MsgKind, const QString &text) {
        std::fprintf(stderr, "window_bench: message box: %s\n", qPrintable(text));
    });

    std::printf("Window, %d enclosures updated in parallel, %s timing (golden, normal, LED, page with serial "
                "increment, disk, preload; CSV and statistics on), %d runs\n",
                kEnclosures, profile.c_str(), runs);
    std::printf("  %d cores, load average %s at the start\n", QThread::idealThreadCount(),
                load_average().c_str());
    std::vector<Run> done;
    for (int i = 0; i < runs; ++i) {
        Run r = one_run(argc, argv, profile);
        std::printf("  run %d: longest gap %.2f ms at %.0f ms after F6 (busiest gap's CPU %.2f ms); F6 "
                    "handling %.2f ms; first UPDATING "
                    "%.2f ms; run %.2f s; %d PASS, %d FAIL%s\n",
                    i + 1, r.longest, r.longestAt, r.longestCpu, r.f6Handling, r.firstUpdating,
                    r.total / 1000.0, r.pass, r.fail, r.ok ? "" : " (not a clean run)");
        std::fflush(stdout);
        if (!r.ok)
            return 1;
        done.push_back(std::move(r));
    }
    std::printf("  load average %s at the end\n", load_average().c_str());
    std::vector<double> longest, busiest, handling, first;
    for (const Run &r : done) {
        longest.push_back(r.longest);
        busiest.push_back(r.longestCpu);
        handling.push_back(r.f6Handling);
        first.push_back(r.firstUpdating);
    }
    std::printf("  longest GUI event-loop gap from F6 to the end of the run: median %.2f ms, worst %.2f ms "
                "(goal: at most 16 ms)\n",
                median(longest), *std::max_element(longest.begin(), longest.end()));
    std::printf(
        "  the GUI thread's own CPU time in its busiest gap: median %.2f ms, worst %.2f ms (the rest of a "
        "gap is waiting: a disk, a lock, or the cores busy elsewhere)\n",
        median(busiest), *std::max_element(busiest.begin(), busiest.end()));
    std::printf("  F6 handling: median %.2f ms, worst %.2f ms\n", median(handling),
                *std::max_element(handling.begin(), handling.end()));
    std::printf("  F6 to the first row showing UPDATING: median %.2f ms, worst %.2f ms\n", median(first),
                *std::max_element(first.begin(), first.end()));

    if (gapsOut) {
        const auto worst = std::max_element(done.begin(), done.end(),
                                            [](const Run &a, const Run &b) { return a.longest < b.longest; });
        FILE *out = std::fopen(gapsOut, "w");
        if (!out) {
            std::fprintf(stderr, "window_bench: cannot write %s\n", gapsOut);
            return 1;
        }
        for (const Gap &g : worst->gaps)
            std::fprintf(out, "%.3f %.3f\n", g.at, g.length);
        std::fclose(out);
    }
    return 0;
}
