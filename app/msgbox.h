// The three message boxes of the window: modal over `parent` (the window,
// so that the box sits on it and goes with it), an icon, one Ok button, the
// message on the second line.
#pragma once

#include <QString>

class QWidget;

void show_fail_msgbox(QWidget *parent, const QString &text);
void show_success_msgbox(QWidget *parent, const QString &text);
void show_warning_msgbox(QWidget *parent, const QString &text);
