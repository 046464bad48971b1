// A settings file in INI form that removes itself when it ends empty: when
// the object goes and the file, read without an error, holds no key at all,
// the file is deleted. Open
// one for each read or write and let it go at once, so that removing the last
// group of a file removes the file.
#pragma once

#include <QSettings>
#include <QString>

class QIni : public QSettings
{
public:
    explicit QIni(const QString &fileName);
    ~QIni() override;

    QIni(const QIni &) = delete;
    QIni &operator=(const QIni &) = delete;

private:
    bool m_readClean = false;
};
