// mptool.exe: the program an operator runs on a Windows station. "--sim"
// runs the same window on the simulated line of the working directory
// ("sim-line/", as mptool-sim has it) instead of the station's enclosures.
#include "app/programmain.h"
#include "platform/sim/workingline.h"
#ifdef MPTOOL_HAVE_WINDOWS_BACKEND
#include "platform/windows/windowsbackend.h"
#endif

#include <QApplication>
#include <QMessageBox>

#include <cstring>

namespace
{

// A window program has no console to print to: the reason goes in a box.
int refuse(int argc, char **argv, const QString &text)
{
    QApplication app(argc, argv);
    QMessageBox::critical(nullptr, QStringLiteral("mptool"), text);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "--sim") == 0) {
        std::string error;
        auto backend = sim::open_working_line("sim-line", &error);
        if (!backend)
            return refuse(
                argc, argv,
                QStringLiteral("The simulated line cannot start: %1").arg(QString::fromStdString(error)));
        return run_window(argc, argv, std::move(backend));
    }
#ifdef MPTOOL_HAVE_WINDOWS_BACKEND
    return run_window(argc, argv, platform::windows::makeBackend());
#else
    return refuse(
        argc, argv,
        QStringLiteral("This build of mptool has no backend for the enclosures of a Windows station.\n"
                       "Start it with --sim to run it on the simulated line of the working folder."));
#endif
}
