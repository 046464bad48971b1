/*
 * Loads a style sheet file and puts it on a widget in one call.
 */
#include "app/quihelper.h"

#include <QFile>
#include <QStyle>
#include <QWidget>

QUiHelper::QUiHelper(QObject *parent) : QObject(parent) {}

bool QUiHelper::setStyle(const QMap<int, QString> &sheets, QWidget *widget)
{
    if (!widget || !sheets.contains(0))
        return false;
    QFile file(sheets.value(0));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray bytes = file.readAll();
    const int nul = bytes.indexOf('\0');
    widget->setStyleSheet(QString::fromUtf8(nul < 0 ? bytes : bytes.left(nul)));
    // Unpolishing first lets the style undo its earlier setup of the widget before polish applies
    // it afresh under the new sheet.
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
    return true;
}

#include "moc_quihelper.cpp"
