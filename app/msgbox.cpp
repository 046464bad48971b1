#include "app/msgbox.h"

#include "app/panels/msgbox.h"

static void init_msgbox_resources()
{
    Q_INIT_RESOURCE(qmsgbox);
}

// One message box for the window and its panels (panels::show_msgbox), so
// that a front end or a test that takes the boxes over takes them all.
void show_fail_msgbox(QWidget *parent, const QString &text)
{
    init_msgbox_resources();
    panels::show_msgbox(parent, panels::MsgKind::Fail, text);
}

void show_success_msgbox(QWidget *parent, const QString &text)
{
    init_msgbox_resources();
    panels::show_msgbox(parent, panels::MsgKind::Success, text);
}

void show_warning_msgbox(QWidget *parent, const QString &text)
{
    init_msgbox_resources();
    panels::show_msgbox(parent, panels::MsgKind::Warning, text);
}
