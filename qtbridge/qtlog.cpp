/*
 * Links the program's log with Qt's message system. Each log line is passed to Qt as a debug
 * message, and the program's handler drops it again while the log is forwarding, so only Qt's own
 * messages reach standard error.
 */
#include "qtbridge/qtlog.h"

#include "common/log.h"

#include <QString>
#include <QtGlobal>

#include <cstdio>

namespace qtlog
{

namespace
{

void forward(const char *line, std::size_t length)
{
    QMessageLogContext context(nullptr, 0, nullptr, "default");
    // The length is passed on, so the line's end does not depend on a terminator.
    qt_message_output(QtDebugMsg, context, QString::fromUtf8(line, static_cast<int>(length)));
}

void program_handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (mplog::forwarding_line())
        return;
    const QByteArray text = qFormatLogMessage(type, context, message).toLocal8Bit();
    std::fprintf(stderr, "%s\n", text.constData());
    if (type == QtFatalMsg)
        std::abort();
}

} // namespace

void install_forwarding()
{
    // Starts from the current hooks, so the others stay installed.
    mplog::Hooks hooks = mplog::hooks();
    hooks.message_handler = forward;
    mplog::set_hooks(hooks);
}

void install_program_message_handler()
{
    qInstallMessageHandler(program_handler);
}

} // namespace qtlog
