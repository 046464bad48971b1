#include "app/msgbox.h"

#include <QMessageBox>
#include <QPixmap>

static void init_msgbox_resources()
{
    Q_INIT_RESOURCE(qmsgbox);
}

namespace
{

void show_msgbox(const char *icon, const QString &text)
{
    init_msgbox_resources();
    QMessageBox box;
    box.setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::CustomizeWindowHint |
                       Qt::WindowCloseButtonHint);
    box.setIconPixmap(QPixmap(QString::fromLatin1(icon)));
    box.setText(QStringLiteral("\n") + text);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

} // namespace

void show_fail_msgbox(const QString &text)
{
    show_msgbox(":/qmsgbox/image/Fail_icon.png", text);
}

void show_success_msgbox(const QString &text)
{
    show_msgbox(":/qmsgbox/image/Success_icon.png", text);
}

void show_warning_msgbox(const QString &text)
{
    show_msgbox(":/qmsgbox/image/Warning_icon.png", text);
}
