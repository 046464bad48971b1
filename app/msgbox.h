// The three message boxes of the window: modal, an icon, one Ok button, the
// message on the second line.
#pragma once

#include <QString>

void show_fail_msgbox(const QString &text);
void show_success_msgbox(const QString &text);
void show_warning_msgbox(const QString &text);
