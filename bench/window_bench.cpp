// The window during an update on the simulated line, two figures:
//  1. the longest gap of the GUI event loop while 8 enclosures are updated
//     in parallel (realistic timing; the goal is at most 50 ms), measured by
//     a zero-interval timer from F6 to the end of the run;
//  2. the time from F6 to the first row showing "UPDATING".
// A program that prints its figures; nothing here is a pass / fail test.
//
//   window_bench [fast|realistic]   (realistic unless given)
#include "app/engine/qfwupdate.h"
#include "app/mainwindow.h"
#include "app/panels/msgbox.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/simbackend.h"
#include "qtbridge/enum_device.h"
#include "tools/imagewriter/imagewriter.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace
{

namespace iw = imagewriter;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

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

// Images of the line's controller (chip id 3), an LED image and a
// configuration file, in the working directory.
bool write_samples(const char *configure)
{
    iw::FirmwareSpec n = iw::normal_spec(3);
    n.major = 2;
    n.minor = 5;
    n.patch = 1;
    n.segments = {iw::Segment{0x20000, iw::pattern(100000, 3)}};
    iw::FirmwareSpec g = iw::golden_spec(3);
    g.major = 1;
    g.segments = {iw::Segment{0x10000, iw::pattern(50000, 11)}};
    QDir().mkpath("gdfw");
    QDir().mkpath("configure");
    return iw::write_file("normal.bin", iw::build_firmware(n)) &&
           iw::write_file("gdfw/golden.bin", iw::build_firmware(g)) &&
           QFile::copy(QString::fromLatin1(configure), "configure/k27_default.cfg") &&
           QFile::setPermissions("configure/k27_default.cfg", QFile::ReadOwner | QFile::WriteOwner);
}

int rows_with(QStandardItemModel *model, const QString &status)
{
    int n = 0;
    for (int r = 0; r < model->rowCount(); ++r)
        n += model->item(r, 2) && model->item(r, 2)->text() == status;
    return n;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::string profile = argc > 1 ? argv[1] : "realistic";
    constexpr int kEnclosures = 8;

    QTemporaryDir dir;
    const QString saved = QDir::currentPath();
    QDir::setCurrent(dir.path());
    if (!write_samples(MPTOOL_FIXTURES "/configure/k27_default.cfg")) {
        std::fprintf(stderr, "window_bench: cannot write the sample files\n");
        return 1;
    }
    panels::set_msgbox_hook([](panels::MsgKind, const QString &text) {
        std::fprintf(stderr, "window_bench: message box: %s\n", qPrintable(text));
    });
    std::string error;
    auto backend =
        sim::SimBackend::create(line_text(profile, kEnclosures), dir.filePath("line").toStdString(),
                                sim::emulated_device_factory(), &error);
    if (!backend) {
        std::fprintf(stderr, "window_bench: %s\n", error.c_str());
        return 1;
    }
    int rc = 0;
    {
        platform::ScopedBackend scope(std::move(backend));
        MainWindow window(argc, argv);
        window.show();
        Ui::MainWindow *ui = window.form();
        QStandardItemModel *model = window.deviceModel();
        spin_until([&] { return ui->actionUpdate->isEnabled() && window.currentDeviceList(); }, 120000);
        if (window.currentSelection().size() != kEnclosures) {
            std::fprintf(stderr, "window_bench: %zu devices selected, not %d\n",
                         window.currentSelection().size(), kEnclosures);
            return 1;
        }

        bool finished = false;
        QObject::connect(window.controller(), &QFwUpdate::send_qfwupdate_finished, &window,
                         [&] { finished = true; });
        Clock::time_point f6{}, firstUpdating{};
        QObject::connect(model, &QStandardItemModel::dataChanged, &window, [&] {
            if (firstUpdating == Clock::time_point{} && rows_with(model, "UPDATING") > 0)
                firstUpdating = Clock::now();
        });
        Clock::time_point last = Clock::now();
        Clock::duration worst{0};
        Clock::time_point worstAt{};
        QTimer tick;
        tick.setInterval(0);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const auto now = Clock::now();
            if (now - last > worst) {
                worst = now - last;
                worstAt = last;
            }
            last = now;
        });

        f6 = Clock::now();
        last = f6;
        tick.start();
        QTest::keyClick(&window, Qt::Key_F6);
        const Clock::duration f6Handling = Clock::now() - f6;
        const bool ended = spin_until([&] { return finished; }, 600000);
        tick.stop();
        const Clock::time_point end = Clock::now();

        std::printf("Window, %d enclosures updated in parallel, %s timing: %d PASS, %d FAIL%s\n", kEnclosures,
                    profile.c_str(), rows_with(model, "PASS"), rows_with(model, "FAIL"),
                    ended ? "" : " (the run did not end)");
        std::printf(
            "  longest GUI event-loop gap from F6 to the end of the run: %.2f ms, starting %.0f ms after F6 "
            "(goal: at most 50 ms)\n",
            ms(worst), ms(worstAt - f6));
        std::printf("  of which the F6 handling itself (parameter check, settings and configuration saved): "
                    "%.2f ms\n",
                    ms(f6Handling));
        if (firstUpdating != Clock::time_point{})
            std::printf("  F6 to the first row showing UPDATING: %.2f ms\n", ms(firstUpdating - f6));
        else
            std::printf("  no row showed UPDATING\n");
        std::printf("  F6 to the end of the run: %.2f s\n", ms(end - f6) / 1000.0);
        rc = ended ? 0 : 1;
    }
    QDir::setCurrent(saved);
    return rc;
}
