/*
 * Tests the window that shows a device report: saving its text to a file, and building the text in
 * another thread. Saving is driven through a replaceable source of file names, so no file dialog
 * opens, and message boxes are collected by a hook. The threaded test holds the builder back with
 * a flag while it checks the window from the GUI thread, then runs the event loop until the report
 * arrives.
 */
#include "app/panels/dump.h"
#include "app/panels/msgbox.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{

// Gives an empty string both for an empty file and for one that cannot be opened, so it only
// proves something when compared with text that is not empty.
QString read_all(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class DumpWindow : public ::testing::Test
{
protected:
    void SetUp() override
    {
        previous = panels::set_msgbox_hook([this](panels::MsgKind, const QString &text) { boxes << text; });
    }
    // The installed hook captures this, so the former one is put back before the fixture goes.
    void TearDown() override { panels::set_msgbox_hook(previous); }

    QStringList boxes;
    panels::MsgHook previous;
    QTemporaryDir dir;
};

TEST_F(DumpWindow, SavesTheTextAndReportsAFailedSave)
{
    dump window;
    const QString text = QStringLiteral("line one\nline two\n");
    window.setDumpText(text);
    const QString path = dir.filePath(QStringLiteral("report.txt"));
    // The old content is longer than the new text, so a save that did not truncate the file would
    // leave a tail behind and fail the comparison.
    QFile old(path);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("an older and much longer report that the save replaces\n");
    old.close();

    window.setFileNameSource([&] { return path; });
    window.findChild<QToolButton *>(QStringLiteral("SaveDump_toolButton"))->click();
    EXPECT_EQ(read_all(path), text);
    EXPECT_TRUE(boxes.isEmpty());

    // The folder "missing" does not exist, so the file cannot be created.
    const QString bad = dir.filePath(QStringLiteral("missing/report.txt"));
    EXPECT_FALSE(window.save_to(bad));
    EXPECT_EQ(boxes, QStringList{QStringLiteral("Save %1 failed!").arg(bad)});
}

TEST_F(DumpWindow, CancelledSaveWritesNothing)
{
    dump window;
    window.setDumpText(QStringLiteral("x"));
    int asked = 0;
    window.setFileNameSource([&] {
        ++asked;
        // An empty name stands for a cancelled dialog.
        return QString();
    });
    window.on_SaveDump_toolButton_clicked();
    EXPECT_EQ(asked, 1);
    EXPECT_TRUE(boxes.isEmpty());
    EXPECT_TRUE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
}

// The report is built in another thread while the GUI thread goes on; the
// window shows it when it is there, and refuses a second build meanwhile or
// while it is shown.
TEST_F(DumpWindow, ReportBuiltOffTheGuiThread)
{
    dump window;
    window.setDumpText(QStringLiteral("old"));
    std::atomic<bool> release{false};
    std::thread::id builtIn;
    Dlist::DEVICE_INF a, b;
    window.setReportBuilder([&](Dlist::DLIST_SEL devs) {
        builtIn = std::this_thread::get_id();
        // Keeps the build unfinished until the test sets release. If show_report() ran the builder
        // on the calling thread, it would never return.
        while (!release)
            std::this_thread::yield();
        return QStringLiteral("devices: %1").arg(devs.size());
    });
    bool ready = false;
    QObject::connect(&window, &dump::report_ready, [&] { ready = true; });

    ASSERT_TRUE(window.show_report({&a, &b}));
    EXPECT_FALSE(window.show_report({&a}));
    QCoreApplication::processEvents();
    EXPECT_FALSE(ready); // the GUI thread was not held up
    EXPECT_EQ(window.dumpText(), QStringLiteral("old"));
    release = true;

    // Turns a report that never arrives into a failed test after 20 seconds instead of an endless
    // loop.
    QDeadlineTimer deadline(20000);
    while (!ready && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    ASSERT_TRUE(ready);
    EXPECT_NE(builtIn, std::this_thread::get_id());
    EXPECT_EQ(window.dumpText(), QStringLiteral("devices: 2"));
    EXPECT_TRUE(window.isVisible());
    EXPECT_FALSE(window.building());
    EXPECT_FALSE(window.show_report({&a})); // already shown

    window.close();
    // Closing makes the window accept a build again, even for an empty selection. release is still
    // true, so the builder returns at once.
    EXPECT_TRUE(window.show_report({}));
    QDeadlineTimer again(20000);
    // Waits on building() because ready is still true from the first report.
    while (window.building() && !again.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(window.dumpText(), QStringLiteral("devices: 0"));
}

} // namespace
