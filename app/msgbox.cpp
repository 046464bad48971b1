#include "app/msgbox.h"

#include "app/panels/msgbox.h"

static void init_msgbox_resources()
{
    Q_INIT_RESOURCE(qmsgbox);
}

// One message box for the window and its panels (panels::show_msgbox), so
// that a front end or a test that takes the boxes over takes them all.
void show_fail_msgbox(const QString &text)
{
    init_msgbox_resources();
    panels::show_msgbox(nullptr, panels::MsgKind::Fail, text);
}

void show_success_msgbox(const QString &text)
{
    init_msgbox_resources();
    panels::show_msgbox(nullptr, panels::MsgKind::Success, text);
}

void show_warning_msgbox(const QString &text)
{
    init_msgbox_resources();
    panels::show_msgbox(nullptr, panels::MsgKind::Warning, text);
}
