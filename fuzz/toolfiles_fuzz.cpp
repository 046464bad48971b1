// Any bytes as the files the update engine reads back: the tool settings
// file (an INI file the operator may edit) as the tool interprets it, and
// the owners index of the CSV log folder (".owners", "<file>\t<device>"
// lines that another station may have written) together with the serial
// number a configuration file gives the CSV file its name.
//
// Settings: a file without a usable version is replaced by the defaults; a
// record the tool read writes back and reads again as the same record;
// only paths that name an existing file (a folder for the preload kind)
// survive the check of the selected files.
// CSV: the file a device's row goes to lies inside the folder, was free or
// recorded as that device's (a record is never replaced by another
// device's), and the owners index keeps every entry it held, with the
// chosen file recorded as the device's.
#include "app/engine/csvlog.h"
#include "app/engine/qtoolsettings.h"
#include "app/engine/runsetup.h"
#include "fuzz/fuzzhelp.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <string>

namespace
{

using fuzz::check;

// Whether the bytes are UTF-8 text without a NUL, as this tool writes names
// and device identities.
bool plain_utf8(const std::string &bytes)
{
    static const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    std::size_t i = 0;
    while (i < bytes.size()) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == 0)
            return false;
        std::size_t n = 0; // continuation bytes
        if (c >= 0x80)
            n = (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 4;
        if (n == 4 || i + n >= bytes.size() + (n == 0))
            return false;
        std::uint32_t cp = n == 0 ? c : c & (0x3Fu >> n);
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned char b = static_cast<unsigned char>(bytes[i + k]);
            if ((b & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (b & 0x3Fu);
        }
        if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

// The owners index as its lines say (ended by "\n" or "\r\n"): the text
// before the first tab of a line (not empty) names a file, the rest of the
// line is its device. A line that is no plain UTF-8 text names no owner.
QMap<QString, QString> plain_owners(const QByteArray &text)
{
    QMap<QString, QString> owners;
    for (QByteArray line : text.split('\n')) {
        if (line.endsWith('\r'))
            line.chop(1);
        const int tab = line.indexOf('\t');
        if (tab > 0 && plain_utf8(line.toStdString()))
            owners.insert(QString::fromUtf8(line.left(tab)), QString::fromUtf8(line.mid(tab + 1)));
    }
    return owners;
}

bool exists_as(const QString &path, bool folder)
{
    const QFileInfo info(path);
    return info.exists() && (folder ? info.isDir() : info.isFile());
}

void settings(const QString &file, const QByteArray &text)
{
    QFile::remove(file);
    {
        QFile f(file);
        check(f.open(QIODevice::WriteOnly) && f.write(text) == text.size(), "cannot write the settings file");
    }
    ToolSettingsData read;
    {
        QToolSettings s(file);
        s.load();
        read = s.record();
    }
    check(read.TsVerion != 0 || read == ToolSettingsData::defaults(),
          "a file without a version was not replaced by the defaults");
    // Written again and read back: the same record.
    const QString again = file + QStringLiteral(".again");
    QFile::remove(again);
    {
        QToolSettings s(again);
        s.setRecord(read);
        s.save();
    }
    {
        QToolSettings s(again);
        s.load();
        check(s.record() == read, "the settings read do not write back to themselves");
    }
    const ToolSettingsData existing = existing_files_only(read);
    for (FileType kind : {FileType::Cfg, FileType::FwFlashBin, FileType::FwGoldenBin, FileType::Iso, FileType::Img,
                          FileType::Preload, FileType::Led}) {
        const QString &kept = existing.file(kind);
        check(kept.isEmpty() || (kept == read.file(kind) && exists_as(kept, kind == FileType::Preload)),
              "a selected path kept that names no such file");
    }
}

void owners(const QString &folder, const QByteArray &text, const QString &serial, int device)
{
    QDir(folder).removeRecursively();
    check(QDir().mkpath(folder), "cannot make the CSV folder");
    {
        QFile f(folder + QStringLiteral("/.owners"));
        check(f.open(QIODevice::WriteOnly) && f.write(text) == text.size(), "cannot write the owners index");
    }
    const QMap<QString, QString> before = plain_owners(text);
    // The files the index names exist (where a plain name can be made).
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        const QString &name = it.key();
        if (!name.contains(QLatin1Char('/')) && name != QLatin1String(".") && name != QLatin1String("..") &&
            name != QLatin1String(".owners") && name != QLatin1String(".owners.lock") && !name.contains(QChar(0))) {
            QFile f(folder + QLatin1Char('/') + name);
            (void)f.open(QIODevice::WriteOnly);
        }
    }
    static const QString ids[] = {QString(), QStringLiteral("uuid_0A1B2C3D"), QStringLiteral("track_00000001")};
    const QString id = ids[device % 3];

    QFwUpdateData data;
    data.conf.serial = serial;
    data.serial_written = device & 4;
    const QDir dir(folder);
    QString path;
    const QStringList present = dir.entryList(QDir::Files | QDir::Hidden);
    if (csv_write(data, id, QDate(2026, 1, 2), folder, &path) != 0)
        return;
    const QFileInfo written(path);
    check(written.absolutePath() == QFileInfo(folder).absoluteFilePath(), "a CSV file outside its folder");
    const QString name = written.fileName();
    check(!present.contains(name) || (!id.isEmpty() && before.value(name) == id),
          "a CSV file of another device replaced");
    QFile f(folder + QStringLiteral("/.owners"));
    check(f.open(QIODevice::ReadOnly), "the owners index is gone");
    QMap<QString, QString> expected = before;
    expected.insert(name, id);
    check(plain_owners(f.readAll()) == expected, "the owners index lost or changed an entry");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 3)
        return 0;
    static const std::string dir = [] {
        const std::string d = fuzz::scratch_path("-files", true);
        QDir().mkpath(QString::fromStdString(d));
        std::atexit([] { QDir(QString::fromStdString(fuzz::scratch_path("-files", true))).removeRecursively(); });
        return d;
    }();
    const QString base = QString::fromStdString(dir);
    // Byte 0: the device; byte 1: the serial's length; then the serial, the
    // settings text up to the first form feed, the owners index after it.
    const int device = data[0];
    const std::size_t serial_length = std::min<std::size_t>(data[1], size - 2);
    const QString serial = QString::fromUtf8(reinterpret_cast<const char *>(data + 2), int(serial_length));
    const QByteArray rest(reinterpret_cast<const char *>(data + 2 + serial_length), int(size - 2 - serial_length));
    const int split = rest.indexOf('\f');
    settings(base + QStringLiteral("/tool.ini"), split < 0 ? rest : rest.left(split));
    owners(base + QStringLiteral("/csv_log"), split < 0 ? QByteArray() : rest.mid(split + 1), serial, device);
    return 0;
}
