/*
 * Checks the bytes that QCSV::write_raw leaves on disk, by writing into a temporary folder and
 * reading the file back raw. The calls return 0 on success and -1 when the name is refused or the
 * file cannot be opened. Write mode 1, the one a new QCSV starts with, replaces the file, and mode
 * 0 appends to it. The last test lets two threads write one file through separate QCSV objects, so
 * their turns cannot depend on anything a single object holds.
 */
#include "qtwidgets/qcsv/qcsv.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <thread>

#include <gtest/gtest.h>

namespace
{

// The marker tells a file that cannot be opened from an empty one, which the case "no rows"
// expects to exist. Without QIODevice::Text the line breaks arrive as they were written.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

TEST(QCSV, RowsBecomeSeparatedCellsAndLines)
{
    // A cell is quoted only if it holds a comma, a quote or a line break; blanks and semicolons do
    // not count. A cell that is a single quote becomes four: the quote doubled, inside an
    // enclosing pair.
    const struct {
        const char *what;
        QList<QStringList> rows;
        QByteArray bytes;
    } cases[] = {
        {"two rows", {{"a", "b"}, {"c"}}, "a,b\nc\n"},
        {"no rows", {}, ""},
        {"a row without cells writes nothing", {{"a"}, {}, {"b"}}, "a\nb\n"},
        {"empty cells keep their separators", {{"", "", ""}}, ",,\n"},
        {"plain cells are not quoted", {{"x y", " 1.2.3 ", "a;b"}}, "x y, 1.2.3 ,a;b\n"},
        {"a comma is quoted", {{"a,b", "c"}}, "\"a,b\",c\n"},
        {"quotes are doubled", {{"say \"hi\"", "\""}}, "\"say \"\"hi\"\"\",\"\"\"\"\n"},
        {"line breaks stay in the cell", {{"a\nb", "c\r\nd"}}, "\"a\nb\",\"c\r\nd\"\n"},
        {"UTF-8", {{QStringLiteral("Ü"), QStringLiteral("µ")}}, "\xc3\x9c,\xc2\xb5\n"},
    };
    for (const auto &c : cases) {
        QTemporaryDir dir;
        QCSV csv;
        ASSERT_EQ(csv.write_raw(c.rows, QStringLiteral("t.csv"), dir.path()), 0) << c.what;
        EXPECT_EQ(readAll(dir.filePath(QStringLiteral("t.csv"))), c.bytes) << c.what;
    }
}

TEST(QCSV, ReplaceOrAppendAndFolderCreation)
{
    QTemporaryDir dir;
    // None of the three nested folders exists yet, so the first write has to make them all.
    const QString folder = dir.filePath(QStringLiteral("a/b/csv_log"));
    QCSV csv;
    EXPECT_EQ(csv.writeMode(), 1);
    ASSERT_EQ(csv.write_raw({{"1"}}, QStringLiteral("x.csv"), folder), 0);
    ASSERT_EQ(csv.write_raw({{"2"}}, QStringLiteral("x.csv"), folder), 0);
    EXPECT_EQ(readAll(folder + QStringLiteral("/x.csv")), QByteArray("2\n"));
    csv.setWriteMode(0);
    ASSERT_EQ(csv.write_raw({{"3", "4"}}, QStringLiteral("x.csv"), folder), 0);
    EXPECT_EQ(readAll(folder + QStringLiteral("/x.csv")), QByteArray("2\n3,4\n"));
    // Nothing but the file is left behind in the folder.
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("x.csv")});
}

TEST(QCSV, UnopenableFileAndRefusedNamesReturnMinusOne)
{
    QTemporaryDir dir;
    // A plain file stands where the folder should be, so no folder can be made there. Both modes
    // must fail and leave its content alone.
    QFile blocker(dir.filePath(QStringLiteral("notafolder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.write("keep");
    blocker.close();
    for (const int mode : {0, 1}) {
        QCSV csv;
        csv.setWriteMode(mode);
        EXPECT_EQ(csv.write_raw({{"a"}}, QStringLiteral("x.csv"), blocker.fileName()), -1) << mode;
    }
    EXPECT_EQ(readAll(blocker.fileName()), QByteArray("keep"));

    // Refused are an empty name, the two dot names, both kinds of slash, a colon and a zero
    // character. The length 3 keeps the zero inside the last name, which would otherwise end at
    // "a".
    const QString names[] = {
        QString(),
        QStringLiteral("."),
        QStringLiteral(".."),
        QStringLiteral("../up.csv"),
        QStringLiteral("a/b.csv"),
        QStringLiteral("a\\b.csv"),
        QStringLiteral("C:x.csv"),
        QString::fromUtf8("a\0b", 3),
    };
    // This folder is never made: the listing below finds only the blocker, so a name is refused
    // before anything is created.
    const QString folder = dir.filePath(QStringLiteral("inner"));
    for (const QString &name : names) {
        QCSV csv;
        EXPECT_EQ(csv.write_raw({{"a"}}, name, folder), -1) << qPrintable(name);
    }
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
              QStringList{QStringLiteral("notafolder")});
}

// Two workers whose devices carry the same serial write the same file. Each
// row is far larger than one buffered write, so rows that were not kept
// apart would mix.
TEST(QCSV, WritersOfOneFileTakeTurns)
{
    QTemporaryDir dir;
    const int kRowLength = 300 * 1024;
    const int kRounds = 12;
    const QString rowA(kRowLength, QLatin1Char('A'));
    const QString rowB(kRowLength, QLatin1Char('B'));

    for (const int mode : {0, 1}) {
        const QString name = QStringLiteral("same%1.csv").arg(mode);
        // A new QCSV for each round, as separate workers would have.
        auto writer = [&](const QString &row) {
            for (int i = 0; i < kRounds; ++i) {
                QCSV csv;
                csv.setWriteMode(mode);
                EXPECT_EQ(csv.write_raw({{row, row}}, name, dir.path()), 0);
            }
        };
        std::thread a(writer, rowA);
        std::thread b(writer, rowB);
        a.join();
        b.join();

        const QByteArray text = readAll(dir.filePath(name));
        const QList<QByteArray> lines = text.split('\n');
        // Appending leaves 2 * 12 = 24 rows and so 25 pieces; replacing leaves the one row written
        // last and so 2 pieces.
        ASSERT_EQ(lines.size(), (mode == 0 ? 2 * kRounds : 1) + 1) << mode; // the last piece is empty
        EXPECT_TRUE(lines.last().isEmpty());
        for (int i = 0; i + 1 < lines.size(); ++i) {
            const QByteArray &line = lines[i];
            // Two cells of 307200 letters and a comma make 614401 bytes. A row cut short or run
            // into another fails here.
            ASSERT_EQ(line.size(), 2 * kRowLength + 1) << "mode " << mode << " line " << i;
            const char letter = line.at(0);
            // Apart from the comma, the whole row must consist of its first letter.
            EXPECT_EQ(line.count(letter), 2 * kRowLength) << "mode " << mode << " line " << i << " is mixed";
        }
    }
}

} // namespace
