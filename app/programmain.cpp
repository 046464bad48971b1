/*
 * Starts the process in one of two forms, which share prepare: application object first, then
 * locale, log handlers and device backend. run_window goes on to the main window and the event
 * loop, while run_program prints a line, calls the callback and returns without running a loop.
 */
#include "app/programmain.h"

#include "app/engine/qtoolsettings.h"
#include "common/log.h"
#include "common/processlocale.h"
#include "qtbridge/qtlog.h"

#include "app/mainwindow.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>

namespace
{

// What both forms do once the application object exists.
void prepare(std::unique_ptr<platform::Backend> backend)
{
    // Once, before any other thread of ours runs, and after the application
    // object, which sets every category from the environment.
    set_process_locale();
    // Logging is set up before the backend is installed, so messages from that step already pass
    // through the handlers.
    qtlog::install_program_message_handler();
    qtlog::install_forwarding();
    if (backend)
        platform::install(std::move(backend));
}

} // namespace

void enable_high_dpi_scaling()
{
    // Qt reads these settings when the application object is constructed, so run_window calls this
    // first.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
}

int run_window(int argc, char **argv, std::unique_ptr<platform::Backend> backend)
{
    enable_high_dpi_scaling();
    QApplication app(argc, argv);
    prepare(std::move(backend));
    // Built after prepare, so the backend is in place when the constructor runs; as the later
    // local, the window is also destroyed before app.
    MainWindow window(argc, argv);
    window.show();
    return app.exec();
}

int run_program(int argc, char **argv, std::unique_ptr<platform::Backend> backend,
                const std::function<void()> &started)
{
    QCoreApplication app(argc, argv);
    prepare(std::move(backend));

    const QString settings = QToolSettings::settingsFileName(QCoreApplication::applicationFilePath());
    std::printf("%s: tool settings file %s, device backend %s.\n",
                qPrintable(QCoreApplication::applicationName()), qPrintable(settings),
                platform::installed() ? platform::backend().name() : "none");
    if (started)
        started();
    return 0;
}
