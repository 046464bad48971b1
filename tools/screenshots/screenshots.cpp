// Takes the README's screenshots of the window on a simulated line: idle
// after the first search, during an update, after the run (with the
// statistics panel on), the message box of a missing file, the two pages of
// the lock dialog, the device report and bar-code mode with its serial field. Run it under an X server (tools/screenshots.sh
// starts Xvfb) in a working directory with sample files.
//
//   mptool-screenshots <output folder>
//
// The line is "sim-line/line.txt" of the working directory (the demo line
// when there is none).
#include "app/engine/qfwupdate.h"
#include "app/mainwindow.h"
#include "app/panels/dump.h"
#include "app/panels/msgbox.h"
#include "app/panels/qconfsettings.h"
#include "app/panels/quilock.h"
#include "app/programmain.h"
#include "common/processlocale.h"
#include "platform/sim/demoline.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/simbackend.h"
#include "ui_mainwindow.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QStandardItemModel>
#include <QTimer>

#include <cstdio>
#include <functional>

namespace
{

bool spin_until(const std::function<bool()> &done, int ms)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

void settle(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
}

bool shoot(const QString &folder, const char *name, QWidget *window)
{
    // The whole screen: a message box is a window of its own.
    QScreen *screen = QApplication::primaryScreen();
    QRect area = window->frameGeometry();
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible())
            area = area.united(w->frameGeometry());
    const QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
    const QString path = folder + "/" + name;
    const bool ok = shot.save(path);
    std::printf("%s %s (%dx%d)\n", ok ? "wrote" : "cannot write", qPrintable(path), shot.width(),
                shot.height());
    return ok;
}

int rows_with_status(QStandardItemModel *model, const QString &status)
{
    int n = 0;
    for (int r = 0; r < model->rowCount(); ++r)
        n += model->item(r, 2) && model->item(r, 2)->text() == status;
    return n;
}

bool progress_shown(QStandardItemModel *model)
{
    for (int r = 0; r < model->rowCount(); ++r) {
        QStandardItem *p = model->item(r, 1);
        if (!p)
            continue;
        const int total = p->data(Qt::UserRole + 1).toInt();
        const int done = p->data(Qt::UserRole).toInt();
        if (total > 0 && done * 5 > total)
            return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    enable_high_dpi_scaling();
    QApplication app(argc, argv);
    set_process_locale();
    if (argc != 2) {
        std::fprintf(stderr, "usage: mptool-screenshots <output folder>\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    std::string text, error;
    if (!sim::load_or_create_line_file("sim-line", &text, &error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    auto backend = sim::SimBackend::create(text, "sim-line", sim::emulated_device_factory(), &error);
    if (!backend) {
        std::fprintf(stderr, "sim-line/line.txt: %s\n", error.c_str());
        return 1;
    }
    platform::install(std::move(backend));

    bool ok = true;
    {
        MainWindow window(argc, argv);
        window.move(20, 20);
        window.show();
        Ui::MainWindow *ui = window.form();
        QStandardItemModel *model = window.deviceModel();
        bool finished = false;
        QObject::connect(window.controller(), &QFwUpdate::send_qfwupdate_finished, &window,
                         [&finished] { finished = true; });

        // Idle: the search and every information query are done.
        spin_until([&] { return ui->actionUpdate->isEnabled() && model->rowCount() > 0; }, 60000);
        settle(500);
        ok &= shoot(out, "idle.png", &window);

        // The statistics on, so that the run is counted.
        ui->actionMP_Analyse->setChecked(true);
        emit ui->actionMP_Analyse->triggered(true);

        // During an update: F6 on every device of the selection.
        emit ui->actionUpdate->triggered();
        spin_until([&] { return rows_with_status(model, "UPDATING") > 0 && progress_shown(model); }, 120000);
        settle(200);
        ok &= shoot(out, "updating.png", &window);

        spin_until([&] { return finished; }, 600000);
        spin_until([&] { return ui->actionUpdate->isEnabled(); }, 5000);
        settle(500);
        ok &= shoot(out, "after-run.png", &window);

        // A missing file: the ISO step checked with no ISO image to burn.
        ui->actionView_iso->setChecked(true);
        ui->actionBurn_CDROM->setChecked(true);
        QTimer::singleShot(800, &window, [&] {
            ok &= shoot(out, "missing-file.png", &window);
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(w))
                    box->accept();
        });
        emit ui->actionUpdate->triggered();
        ui->actionBurn_CDROM->setChecked(false);
        ui->actionView_iso->setChecked(false);

        // The lock dialog: setting a password, and unlocking.
        QUilock *lock = window.uiLock();
        lock->prepare_password_page();
        lock->move(120, 120);
        lock->show();
        settle(300);
        ok &= shoot(out, "lock-set.png", lock);
        lock->prepare_unlock_page();
        settle(300);
        ok &= shoot(out, "lock-unlock.png", lock);
        lock->hide();

        // The device report of the line's enclosures.
        bool reported = false;
        QObject::connect(&window.dumpWindow(), &dump::report_ready, &window, [&reported] { reported = true; });
        emit ui->actionDevice_Inf->triggered();
        spin_until([&] { return reported; }, 60000);
        // Inside the 800 x 600 screen of the script.
        window.dumpWindow().resize(680, 440);
        window.dumpWindow().move(20, 20);
        settle(500);
        ok &= shoot(out, "report.png", &window.dumpWindow());
        window.dumpWindow().close();
        settle(200);

        // Bar-code mode: the serial field below the file rows, where the
        // scanner types; one enclosure at a time.
        ui->device_select_comboBox->setCurrentIndex(1);
        ui->actionSerial_barcode->setChecked(true);
        QLineEdit *serial = window.parameterPanel()->serialLineEdit();
        serial->setText(QStringLiteral("PK27-0042"));
        serial->setFocus(Qt::OtherFocusReason);
        settle(500);
        ok &= shoot(out, "barcode.png", &window);
        ui->actionSerial_barcode->setChecked(false);
    }
    return ok ? 0 : 1;
}
