#include "app/panels/msgbox.h"

#include <QFile>
#include <QMessageBox>
#include <QPixmap>

#include <utility>

namespace panels
{

namespace
{

MsgHook &hook_slot()
{
    static MsgHook hook;
    return hook;
}

} // namespace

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
    QString picture;
    switch (kind) {
    case MsgKind::Fail:
        box.setWindowTitle(QMessageBox::tr("Fail"));
        box.setIcon(QMessageBox::Critical);
        picture = QStringLiteral(":/qmsgbox/image/Fail_icon.png");
        break;
    case MsgKind::Success:
        box.setWindowTitle(QMessageBox::tr("Success"));
        box.setIcon(QMessageBox::Information);
        picture = QStringLiteral(":/qmsgbox/image/Success_icon.png");
        break;
    case MsgKind::Warning:
        box.setWindowTitle(QMessageBox::tr("Warning"));
        box.setIcon(QMessageBox::Warning);
        picture = QStringLiteral(":/qmsgbox/image/Warning_icon.png");
        break;
    }
    if (QFile::exists(picture))
        box.setIconPixmap(QPixmap(picture));
    box.setText(QStringLiteral("\n") + text);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

} // namespace panels
