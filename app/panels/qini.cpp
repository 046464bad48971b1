#include "app/panels/qini.h"

#include <QFile>

QIni::QIni(const QString &fileName) : QSettings(fileName, QSettings::IniFormat) {}

QIni::~QIni()
{
    if (allKeys().isEmpty()) {
        clear();
        sync();
        QFile::remove(fileName());
    }
}
