/*
 * Hashes a file through Qt's streaming interface, so large images are not loaded whole; an empty
 * path, a failed open or an incomplete read gives an empty string.
 */
#include "store/imagedigest.h"

#include <QCryptographicHash>
#include <QFile>

QString sha256_of_file(const QString &path)
{
    if (path.isEmpty())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || !file.atEnd())
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}
