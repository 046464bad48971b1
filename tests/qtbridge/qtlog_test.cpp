/*
 * Checks that a line written with write_log arrives at Qt's message handler as an uncategorised
 * debug message, by swapping in a handler that collects into g_seen and restoring the previous
 * handler and log hooks before the results are checked.
 */
#include "qtbridge/qtlog.h"

#include "common/log.h"

#include <QString>
#include <QtGlobal>

#include <gtest/gtest.h>

namespace
{

struct Seen {
    QtMsgType type;
    QString message;
    QByteArray category;
    const char *file;
    int line;
    const char *function;
};
std::vector<Seen> g_seen;

void capture(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    g_seen.push_back(
        {type, message, QByteArray(context.category), context.file, context.line, context.function});
}

TEST(QtLog, EveryLineReachesQtsHandlerAsADebugMessage)
{
    const mplog::Hooks saved = mplog::hooks();
    mplog::Hooks quiet = saved;
    quiet.debug_output = [](const char *, std::size_t) {};
    mplog::set_hooks(quiet);
    qtlog::install_forwarding();
    QtMessageHandler previous = qInstallMessageHandler(capture);

    write_log(LogLevel::Critical, "f.cpp", "QFwUpdateThread::Wait_Boot_Ready", 77, "Wait %s timeout.",
              "\\\\.\\PHYSICALDRIVE1");
    // Must not be collected: the check for exactly one entry in g_seen fails if this line is
    // forwarded too.
    write_log(LogLevel::Debug, "f.cpp", "X::y", 1, "hidden");

    // Restored ahead of the first ASSERT, because a failing ASSERT returns at once and would leave
    // capture installed for later tests.
    qInstallMessageHandler(previous);
    mplog::set_hooks(saved);

    ASSERT_EQ(g_seen.size(), 1u);
    EXPECT_EQ(g_seen[0].type, QtDebugMsg);
    EXPECT_EQ(g_seen[0].message,
              QStringLiteral(
                  "[CRITICAL]QFwUpdateThread::Wait_Boot_Ready(77) Wait \\\\.\\PHYSICALDRIVE1 timeout.\n"));
    EXPECT_EQ(g_seen[0].category, QByteArray("default"));
    EXPECT_EQ(g_seen[0].file, nullptr);
    EXPECT_EQ(g_seen[0].line, 0);
    EXPECT_EQ(g_seen[0].function, nullptr);
}

} // namespace
