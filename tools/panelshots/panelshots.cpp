// Pictures of the window's panels, drawn offscreen, for a look at them:
//   panelshots <folder>
// writes statistics.png (the statistics panel after a run of four devices),
// statistics_line_down.png (the same on a line that cannot be reached),
// lock_set.png and lock_unlock.png (the two pages of the lock dialog),
// report.png (the report window on two emulated enclosures) and
// parameters.png (the parameter panel, shown here although the window keeps
// it hidden). Every file the panels keep goes into a temporary folder. In a
// sanitizer build run it with ASAN_OPTIONS=detect_leaks=0: the offscreen
// platform plugin leaves its screen objects behind at exit.
#include "app/engine/devicereport.h"
#include "app/panels/analyse.h"
#include "app/panels/dump.h"
#include "app/panels/qconfsettings.h"
#include "app/panels/quilock.h"
#include "bridge/page/pg_p.h"
#include "bridge/sptiupdate.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/simbackend.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStackedWidget>
#include <QTemporaryDir>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

bool save(QWidget &w, const QDir &out, const char *name)
{
    w.show();
    QApplication::processEvents();
    const bool ok = w.grab().save(out.filePath(QString::fromLatin1(name)));
    std::printf("%s %s\n", ok ? "wrote" : "could not write",
                qPrintable(out.filePath(QString::fromLatin1(name))));
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: panelshots <folder>\n");
        return 2;
    }
    QDir out(QString::fromLocal8Bit(argv[1]));
    out.mkpath(QStringLiteral("."));
    QTemporaryDir work;
    bool ok = true;

    analyse statistics(nullptr, work.filePath(QStringLiteral("APP_NAME.ini")));
    for (bool pass : {true, true, false, true})
        statistics.update_MPtable_result(pass);
    ok &= save(statistics, out, "statistics.png");

    // On a line that cannot be reached: the answer of the line's reader,
    // given directly (no reader runs until the panel is switched on).
    analyse onLine(nullptr, work.filePath(QStringLiteral("APP_NAME-line.ini")));
    onLine.set_line(QStringLiteral("line"), QStringLiteral("bench-1"));
    for (bool pass : {true, true, false, true})
        onLine.update_MPtable_result(pass);
    onLine.show_line_counts(
        false, LineCounts{},
        QStringLiteral("The line database (service \"line\") cannot be reached: connection "
                       "to server failed: Connection refused"));
    onLine.resize(onLine.sizeHint().width(), onLine.minimumHeight());
    ok &= save(onLine, out, "statistics_line_down.png");
    onLine.hide();

    QAction lockAction(QStringLiteral("UI Lock"));
    QAction passwordAction(QStringLiteral("Edit UI Lock Password"));
    QUilock lock(&lockAction, &passwordAction, work.filePath(QStringLiteral("lock.ini")));
    lock.prepare_password_page();
    ok &= save(lock, out, "lock_set.png");
    lock.prepare_unlock_page();
    ok &= save(lock, out, "lock_unlock.png");
    lock.hide();

    const QString cfg = work.filePath(QStringLiteral("k27.cfg"));
    QFile f(cfg);
    if (f.open(QIODevice::WriteOnly)) {
        f.write("VID = 0x1234\nPID = 0x4550\nBCDDEVICE = 0x0100\nMANUFACTURE = \"Corvane\"\n"
                "PRODUCT = \"NXB4550 M.2 Enclosure\"\nSERIAL = \"PK27+000001\"\nSCSI_VENDOR = \"Corvane\"\n"
                "SCSI_PRODUCT = \"NXB4550\"\nDISK_IPS_THRES = 10\n");
        f.close();
    }
    {
        std::string error;
        auto backend = sim::SimBackend::create("controller r ports 2\n"
                                               "enclosure a at r:1 model=12 firmware=current\n"
                                               "enclosure b at r:2 model=12 firmware=current\n",
                                               work.filePath(QStringLiteral("line")).toStdString(),
                                               sim::emulated_device_factory(), &error);
        if (!backend) {
            std::fprintf(stderr, "simulated line: %s\n", error.c_str());
            return 1;
        }
        platform::ScopedBackend scope(std::move(backend));
        Dlist::DEVICE_INF a, b;
        a.setUserData(Dlist::RoleDevicePath, std::string("\\\\.\\PHYSICALDRIVE1"));
        a.setUserData(Dlist::RoleDeviceName, std::string("EMU USB Bridge (a)"));
        b.setUserData(Dlist::RoleDevicePath, std::string("\\\\.\\PHYSICALDRIVE2"));
        b.setUserData(Dlist::RoleDeviceName, std::string("EMU USB Bridge (b)"));
        // Enclosure a carries the page of the sample configuration.
        std::vector<std::uint8_t> page(PG_p::kPageLength);
        PG_p pg;
        if (pg.PGParam_Encode_Buf(cfg.toStdString(), page.data(), int(page.size()), 0, 0, 0) == 0 &&
            !a.open_fd().is_invalid()) {
            SptiUpdate update;
            if (update.fw_write_unlock(a) != 0 ||
                update.write_pg(a, page.data(), std::uint32_t(page.size())) != 0)
                std::fprintf(stderr, "could not write the page of enclosure a\n");
            a.close_fd();
        }
        dump report;
        report.setDumpText(device_report_text({&a, &b}));
        ok &= save(report, out, "report.png");
    }

    QConfSettings panel;
    panel.qconfFile_cfg_changed(cfg, QString(), false);
    ok &= save(panel, out, "parameters.png");
    return ok ? 0 : 1;
}
