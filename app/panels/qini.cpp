#include "app/panels/qini.h"

#include <QFile>

QIni::QIni(const QString &fileName) : QSettings(fileName, QSettings::IniFormat)
{
    // The file is read here, but its sections are parsed on first use:
    // all of them now, so that status() tells whether the whole file was
    // understood.
    allKeys();
    m_readClean = status() == QSettings::NoError;
}

QIni::~QIni()
{
    // A file that could not be read or parsed shows no keys, but still holds
    // what it held (a stored password among them): it stays.
    if (m_readClean && status() == QSettings::NoError && allKeys().isEmpty()) {
        clear();
        sync();
        QFile::remove(fileName());
    }
}
