// The main window on a simulated line, in a temporary working directory that
// holds images for the enclosures' controller, an LED image and a
// configuration file. Message boxes are captured, not shown.
#pragma once

#include "app/engine/qfwupdate.h"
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

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wintest
{

namespace iw = imagewriter;

// The enclosures' controller model in these lines and its chip id.
constexpr int kModel = 12;
constexpr std::uint8_t kChip = 3;

// Puts enclosure i on hub port i + 1, since the port numbers start at 1: two entries give e0 at
// station:1 and e1 at station:2. The hub is declared with 8 ports, so eight entries fill it.
inline std::string line(const std::vector<std::string> &enclosures)
{
    std::string text = "profile fast\ncontroller root0 ports 2\nhub station at root0:1 ports 8\n";
    for (std::size_t i = 0; i < enclosures.size(); ++i)
        text += "enclosure e" + std::to_string(i) + " at station:" + std::to_string(i + 1) + " " +
                enclosures[i] + "\n";
    return text;
}

// Runs the event loop in slices of up to 10 ms, so queued signals and timers reach the window
// while the test waits. The last done() counts a condition that came true in the final slice; done
// is therefore called repeatedly and should have no side effects.
inline bool spin_until(const std::function<bool()> &done, int deadlineMs = 60000)
{
    QDeadlineTimer deadline(deadlineMs);
    while (!done() && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

struct Message {
    panels::MsgKind kind;
    QString text;
};

class WindowTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_saved = QDir::currentPath();
        // The samples below are written with relative paths, so the directory has to change before
        // write_samples().
        QDir::setCurrent(m_dir.path());
        Dlist::setDeviceLockTimeout(std::chrono::seconds(10));
        // The hook captures this, so TearDown has to put the previous one back before the fixture
        // goes away.
        m_previousHook = panels::set_msgbox_hook([this](panels::MsgKind kind, const QString &text) {
            messages.push_back({kind, text});
        });
        write_samples();
    }

    void TearDown() override
    {
        // The window goes first, while its backend is still installed, and the hook stays until
        // both are gone so that a box raised during shutdown is still captured.
        m_window.reset();
        m_scope.reset();
        panels::set_msgbox_hook(m_previousHook);
        QDir::setCurrent(m_saved);
    }

    // Images for the line's model, an LED image and a configuration file.
    void write_samples()
    {
        iw::FirmwareSpec n = iw::normal_spec(kChip);
        n.major = 2;
        n.minor = 5;
        n.patch = 1;
        n.build_date = 20270101;
        n.segments = {iw::Segment{0x20000, iw::pattern(40000, 3)}};
        ASSERT_TRUE(iw::write_file("normal.bin", iw::build_firmware(n)));
        iw::FirmwareSpec g = iw::golden_spec(kChip);
        g.major = 1;
        g.build_date = 20260101;
        g.segments = {iw::Segment{0x10000, iw::pattern(30000, 11)}};
        QDir().mkpath("gdfw");
        ASSERT_TRUE(iw::write_file("gdfw/golden.bin", iw::build_firmware(g)));
        QDir().mkpath("led");
        ASSERT_TRUE(iw::write_file("led/led.bin", iw::build_led(0x7C000, iw::pattern(6000, 5))));
        QDir().mkpath("configure");
        const QString to = "configure/k27_default.cfg";
        ASSERT_TRUE(QFile::copy(
            QString::fromStdString(std::string(testpaths::fixtures()) + "/configure/k27_default.cfg"), to));
        // The copy takes over the source's permissions, so a read-only fixture would otherwise
        // give a configuration file that can't be written.
        QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
    }

    // Starts the line and the window, and waits until the first search and
    // its information queries are done (unless told not to).
    void open(const std::string &text, bool wait = true)
    {
        // A failed ASSERT here leaves only open(), not the calling test.
        std::string error;
        auto backend = sim::SimBackend::create(text, m_dir.filePath("line").toStdString(),
                                               sim::emulated_device_factory(), &error);
        ASSERT_TRUE(backend) << error;
        // The backend has to be in place before the window is built, because the window's first
        // search runs against it.
        m_scope = std::make_unique<platform::ScopedBackend>(std::move(backend));
        // Static, so that the arguments outlive open() along with the window.
        static char name[] = "window_tests";
        static char *argv[] = {name, nullptr};
        m_window = std::make_unique<MainWindow>(1, argv);
        m_window->show();
        if (wait) {
            ASSERT_TRUE(spin_until([this] { return idle(); }));
        }
    }

    bool idle() const
    {
        // The list check keeps the time before the first device list exists from passing as idle.
        return ui()->actionUpdate->isEnabled() && !m_window->enumerator()->searching() &&
               m_window->currentDeviceList() != nullptr;
    }

    // These accessors dereference m_window, so they are valid only between open() and TearDown.
    MainWindow &window() { return *m_window; }
    Ui::MainWindow *ui() const { return m_window->form(); }
    QStandardItemModel *model() const { return m_window->deviceModel(); }
    QString cell(int row, int column) const
    {
        QStandardItem *item = model()->item(row, column);
        return item ? item->text() : QString("<none>");
    }

    std::vector<Message> messages;

private:
    QTemporaryDir m_dir;
    QString m_saved;
    panels::MsgHook m_previousHook;
    std::unique_ptr<platform::ScopedBackend> m_scope;
    std::unique_ptr<MainWindow> m_window;
};

} // namespace wintest
