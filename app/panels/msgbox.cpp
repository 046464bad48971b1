/*
 * Shows the panels' message and question boxes, or hands their text to a hook when one is set.
 * Each kind of box has one hook for the whole process, kept in a function-local static. Both show
 * functions look at their hook first and build a QMessageBox only when it is empty, blocking in
 * exec() until the operator answers.
 */
#include "app/panels/msgbox.h"

#include <QFile>
#include <QMessageBox>
#include <QPixmap>

#include <utility>

namespace panels
{

namespace
{

// The static is built on first use, so a hook can be set during static initialisation of another
// source file.
MsgHook &hook_slot()
{
    static MsgHook hook;
    return hook;
}

ConfirmHook &confirm_slot()
{
    static ConfirmHook hook;
    return hook;
}

} // namespace

ConfirmHook set_confirm_hook(ConfirmHook hook)
{
    // Returning the old hook lets a caller put it back afterwards, so temporary hooks can be
    // nested.
    return std::exchange(confirm_slot(), std::move(hook));
}

bool confirm(QWidget *parent, const QString &text)
{
    if (confirm_slot())
        return confirm_slot()(text);
    QMessageBox box(parent);
    box.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint |
                       Qt::WindowCloseButtonHint);
    box.setIcon(QMessageBox::Question);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    // Escape and the close button count as No, so the question is confirmed only by choosing Yes.
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

MsgHook set_msgbox_hook(MsgHook hook)
{
    return std::exchange(hook_slot(), std::move(hook));
}

void show_msgbox(QWidget *parent, MsgKind kind, const QString &text)
{
    if (hook_slot()) {
        hook_slot()(kind, text);
        return;
    }
    QMessageBox box(parent);
    // A title bar with only a close button.
    box.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint |
                       Qt::WindowCloseButtonHint);
    QString picture;
    // The icon set here remains as the fallback; the picture path replaces it below only if that
    // resource exists.
    switch (kind) {
    case MsgKind::Fail:
        box.setIcon(QMessageBox::Critical);
        picture = QStringLiteral(":/qmsgbox/image/Fail_icon.png");
        break;
    case MsgKind::Success:
        box.setIcon(QMessageBox::Information);
        picture = QStringLiteral(":/qmsgbox/image/Success_icon.png");
        break;
    case MsgKind::Warning:
        box.setIcon(QMessageBox::Warning);
        picture = QStringLiteral(":/qmsgbox/image/Warning_icon.png");
        break;
    }
    // The program's own pictures when they are compiled in, else the
    // standard icon of the kind.
    if (QFile::exists(picture))
        box.setIconPixmap(QPixmap(picture));
    box.setText(QStringLiteral("\n") + text);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

} // namespace panels
