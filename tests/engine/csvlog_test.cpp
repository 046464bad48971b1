/*
 * Drives the CSV run log from settings to bytes on disk. Each test fills a QFwUpdateData, hands it
 * to csv_prepare with the device's firmware version, and lets csv_write put the record into a
 * temporary folder, where the text or the file name is compared. The settings have to be in place
 * before csv_prepare, while the done bits may follow it, as long as they are there before
 * csv_write. State that outlives one write sits in the folder: the records themselves and a hidden
 * .owners list that ties a file name to a device. Dates are passed in, so the expected rows do not
 * depend on the day of the run.
 */
#include "app/engine/csvlog.h"
#include "tests/engine/printers.h"

#include "tools/imagewriter/imagewriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{

// The marker text keeps a file that could not be opened apart from an empty one, so a comparison
// fails with a telling value. The file is opened without text mode, so line ends and carriage
// returns reach the comparison as they were stored.
QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

// The argument becomes the whole UpdateSettings word, so 0 means a run with no step checked.
// serial_written is true, which makes the record take its file name from the serial, here
// SN000123.csv; tests that need another name change the serial or the flag before csv_prepare.
QFwUpdateData runData(std::uint32_t steps)
{
    QFwUpdateData d;
    d.options.UpdateSettings = steps;
    d.options.CSV = tsbits::Gen_csv;
    d.conf.product = QStringLiteral("NXB4550");
    d.conf.serial = QStringLiteral("SN000123");
    d.serial_written = true;
    return d;
}

// Has the same form as the result of csv_device_id, a prefix and eight hex digits. Repeated writes
// with it count as one device, which may replace its own record.
const QString kDevice = QStringLiteral("uuid_0000ABCD");

TEST(CsvLog, HeaderHoldsTheColumnsOfTheCheckedSteps)
{
    // These five columns stand in the header whatever was checked. The tails below are appended to
    // it directly, which is why a non-empty tail starts with a comma.
    const QString base =
        QStringLiteral("Date,Product,Serial Number,Read Device FW Version,MP Write FW Version");
    // The tail follows a fixed column order, not the order in which the bits are named: MBR,
    // preload and disk still come out as disk, preload, MBR. Bits that are modes, such as
    // Update_Parallel, add no column.
    const struct {
        const char *what;
        std::uint32_t steps;
        const char *tail;
    } cases[] = {
        {"no step", 0, ""},
        {"page step only", tsbits::Step_PG, ",PG Result"},
        {"modes are not steps", tsbits::Update_Parallel | tsbits::BinGD | tsbits::Step_LED, ",LED Result"},
        {"firmware and LED", tsbits::Step_Fwupdate | tsbits::Step_LED, ",FW Update Result,LED Result"},
        {"media steps in column order", tsbits::Write_MBR | tsbits::Step_PreloadFiles | tsbits::Step_Disk,
         ",Disk Format Result,Preload Result,Write MBR Result"},
        {"every step", tsbits::UpdateOwned,
         ",FW Update Result,LED Result,PG Result,Burn CDROM Result,Disk Format Result,Preload Result,"
         "Write MBR Result"},
    };
    for (const auto &c : cases) {
        QTemporaryDir dir;
        QFwUpdateData d = runData(c.steps);
        csv_prepare(d, QStringLiteral("1.2.3"));
        // The count is the same for each case: five fixed columns plus the seven results listed
        // under "every step". Columns of unchecked steps are therefore present here and left out
        // only in the written text.
        ASSERT_EQ(d.csv_columns.size(), 12) << c.what;
        ASSERT_EQ(csv_write(d, kDevice, QDate(2026, 3, 5), dir.filePath(QStringLiteral("csv_log"))), 0)
            << c.what;
        const QString text = readAll(dir.filePath(QStringLiteral("csv_log/SN000123.csv")));
        EXPECT_EQ(text.section(QLatin1Char('\n'), 0, 0), base + QString::fromLatin1(c.tail)) << c.what;
        // One line end closes the header and one closes the row, so a second row or a stray blank
        // line would be noticed.
        EXPECT_EQ(text.count(QLatin1Char('\n')), 2) << c.what;
        // The row must have as many cells as the header: four commas each with no step, eleven
        // with every step. Counting commas works because no value used here contains one.
        EXPECT_EQ(text.section(QLatin1Char('\n'), 1, 1).count(QLatin1Char(',')),
                  text.section('\n', 0, 0).count(','))
            << c.what;
    }
}

TEST(CsvLog, ValuesFollowVersionsAndDoneBits)
{
    QTemporaryDir dir;
    // The image is a real file built for the test, because the written version has to be read out
    // of it. The parts 3, 10 and 7 must appear as 3.10.7, without padding.
    imagewriter::FirmwareSpec spec = imagewriter::normal_spec(0x21);
    spec.major = 3;
    spec.minor = 10;
    spec.patch = 7;
    spec.segments = {{0x10000, imagewriter::pattern(4096, 1)}};
    const QString image = dir.filePath(QStringLiteral("normal.bin"));
    ASSERT_TRUE(imagewriter::write_file(image.toStdString(), imagewriter::build_firmware(spec)));
    const QString folder = dir.filePath(QStringLiteral("csv_log"));

    // The firmware step decides both version cells. With it, the read version is 0 and the written
    // one comes from the image, or stays empty if the image can't be read; without it, the read
    // version is the one given to csv_prepare and the written one is 0.
    const struct {
        const char *what;
        std::uint32_t steps;
        QString image;
        // A checked step reads Pass if its own bit is set here and Fail otherwise. A bit without
        // its checked step shows nowhere: in the third case Firmware is done, yet the row holds
        // just Fail for LED and Pass for the disk.
        std::int32_t done;
        const char *values;
    } cases[] = {
        {"firmware step: device version 0, image version written", tsbits::Step_Fwupdate | tsbits::Step_PG,
         image, donebits::Firmware, "3/5/2026,NXB4550,SN000123,0,3.10.7,Pass,Fail"},
        {"firmware step with an unreadable image", tsbits::Step_Fwupdate,
         dir.filePath(QStringLiteral("missing.bin")), 0, "3/5/2026,NXB4550,SN000123,0,,Fail"},
        {"no firmware step: device version, write version 0", tsbits::Step_LED | tsbits::Step_Disk, image,
         donebits::Format | donebits::Firmware, "3/5/2026,NXB4550,SN000123,1.2.3,0,Fail,Pass"},
        {"media results by their own bits",
         tsbits::Burn_CDROM | tsbits::Step_PreloadFiles | tsbits::Write_MBR, QString(),
         donebits::Iso | donebits::ShadowMbr, "3/5/2026,NXB4550,SN000123,1.2.3,0,Pass,Fail,Pass"},
    };
    for (const auto &c : cases) {
        QFwUpdateData d = runData(c.steps);
        d.options.binFlashFile = c.image;
        csv_prepare(d, QStringLiteral("1.2.3"));
        // Set after csv_prepare on purpose of the check: the Pass and Fail cells have to be worked
        // out by csv_write from the bits as they stand then.
        d.done_steps = c.done;
        // The cases share folder, serial and device, so each write has to replace the record
        // before it. Were rows appended, the line read below would still be the first case's.
        ASSERT_EQ(csv_write(d, kDevice, QDate(2026, 3, 5), folder), 0) << c.what;
        const QString text = readAll(folder + QStringLiteral("/SN000123.csv"));
        EXPECT_EQ(text.section(QLatin1Char('\n'), 1, 1), QString::fromLatin1(c.values)) << c.what;
    }
}

TEST(CsvLog, AFailedDeviceVersionReadLeavesTheCellEmpty)
{
    QTemporaryDir dir;
    QFwUpdateData d = runData(0);
    csv_prepare(d, QString());
    // December 31 shows the date as month, day, year. The unread version gives two commas in a
    // row, which differs from the 0 written when the firmware step is checked.
    ASSERT_EQ(csv_write(d, kDevice, QDate(2026, 12, 31), dir.path()), 0);
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("SN000123.csv"))).section(QLatin1Char('\n'), 1, 1),
              QStringLiteral("12/31/2026,NXB4550,SN000123,,0"));
}

TEST(CsvLog, HostileSerialNeverLeavesTheFolder)
{
    // Replacement goes character by character: the six characters of "../../" become six
    // underscores, and the two-byte U+0085 becomes one. Reserved Windows device names get a
    // leading underscore, also with an extension, while COM0 is not treated as reserved. The NUL
    // case passes its length, 4, since the text would otherwise end at the NUL.
    const struct {
        QString serial;
        const char *file;
    } cases[] = {
        {QStringLiteral("../../escaped"), "______escaped.csv"},
        {QStringLiteral("..\\..\\escaped"), "______escaped.csv"},
        {QStringLiteral("/tmp/abs"), "_tmp_abs.csv"},
        {QStringLiteral("C:evil"), "C_evil.csv"},
        {QStringLiteral(".."), "__.csv"},
        {QStringLiteral("."), "..csv"},
        {QStringLiteral(""), ".csv"},
        {QString::fromUtf8("a\0/b", 4), "a__b.csv"},
        {QStringLiteral("line\nbreak\ttab\x7f"), "line_break_tab_.csv"},
        {QString::fromUtf8("next\xc2\x85line"), "next_line.csv"},
        {QStringLiteral("a<b>c|d?e*f\"g"), "a_b_c_d_e_f_g.csv"},
        {QStringLiteral("nul"), "_nul.csv"},
        {QStringLiteral("COM7.x"), "_COM7.x.csv"},
        {QStringLiteral("COM0"), "COM0.csv"},
        {QStringLiteral("SN-0001 Ü"), "SN-0001 Ü.csv"},
    };
    for (const auto &c : cases) {
        const QString expected = QString::fromUtf8(c.file);
        EXPECT_EQ(csv_file_name(c.serial), expected) << qPrintable(c.serial);

        QTemporaryDir dir;
        // Two levels below the temporary folder, so a name that climbed one or two levels would
        // land in a directory that is listed below.
        const QString folder = dir.filePath(QStringLiteral("run/csv_log"));
        QFwUpdateData d = runData(0);
        d.conf.serial = c.serial;
        csv_prepare(d, QStringLiteral("1.0.0"));
        ASSERT_EQ(csv_write(d, kDevice, QDate(2026, 1, 2), folder), 0) << qPrintable(expected);
        // Hidden entries are listed too, because names may start with a dot and a leftover helper
        // file would otherwise go unseen.
        QStringList written = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        // The ownership list is expected beside the record; removing it here leaves just the
        // records to compare.
        EXPECT_EQ(written.removeAll(QStringLiteral(".owners")), 1);
        EXPECT_EQ(written, QStringList{expected});
        EXPECT_EQ(QDir(dir.filePath(QStringLiteral("run")))
                      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("csv_log")});
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("run")});
    }
}

// Whose record a file is: a device replaces only its own. Each step writes
// one device's record (serial written or not, identity) and names the file
// it must land in; the files of the steps before must be as they were.
TEST(CsvLog, ARecordIsReplacedOnlyByItsOwnDevice)
{
    QTemporaryDir dir;
    const QString folder = dir.filePath(QStringLiteral("csv_log"));
    // A file this tool did not record: nobody's.
    QDir().mkpath(folder);
    {
        // The enclosing block closes the file, so its text is on disk before the first csv_write.
        QFile legacy(folder + QStringLiteral("/SN9.csv"));
        ASSERT_TRUE(legacy.open(QIODevice::WriteOnly));
        legacy.write("old\n");
    }
    // The order of the rows matters, since each builds on the files left by those before it. A
    // taken name gets the device's identity appended, and without an identity a number starting at
    // 2.
    const struct {
        const char *what;
        const char *serial; // null: the page step wrote no serial
        const char *device;
        const char *file;
    } steps[] = {
        {"first record of a serial", "SN1", "uuid_00000001", "SN1.csv"},
        {"another device with the same serial", "SN1", "uuid_00000002", "SN1_uuid_00000002.csv"},
        {"the first device again replaces its own", "SN1", "uuid_00000001", "SN1.csv"},
        {"the second again replaces its own", "SN1", "uuid_00000002", "SN1_uuid_00000002.csv"},
        {"no serial written: named by the device", nullptr, "uuid_00000003", "uuid_00000003.csv"},
        {"and replaced by the same device", nullptr, "uuid_00000003", "uuid_00000003.csv"},
        {"a serial that looks like a device's file", "uuid_00000003", "uuid_00000004",
         "uuid_00000003_uuid_00000004.csv"},
        {"by track ID", nullptr, "track_00000042", "track_00000042.csv"},
        {"a file nobody recorded is not replaced", "SN9", "uuid_00000001", "SN9_uuid_00000001.csv"},
        {"without an identity nothing is replaced", nullptr, "", "unknown.csv"},
        {"not even the one before", nullptr, "", "unknown_2.csv"},
        {"nor a serial file", "SN1", "", "SN1_2.csv"},
    };
    QMap<QString, QString> contents;
    contents.insert(QStringLiteral("SN9.csv"), QStringLiteral("old\n"));
    int n = 0;
    for (const auto &c : steps) {
        QFwUpdateData d = runData(0);
        d.conf.product = QStringLiteral("P%1").arg(++n); // tells the rows apart
        // When no serial was written, conf.serial still holds SN000123 from runData. The expected
        // names show that it must then be ignored.
        d.serial_written = c.serial != nullptr;
        if (c.serial)
            d.conf.serial = QString::fromLatin1(c.serial);
        csv_prepare(d, QStringLiteral("1.0.0"));
        QString path;
        ASSERT_EQ(csv_write(d, QString::fromLatin1(c.device), QDate(2026, 1, 2), folder, &path), 0) << c.what;
        EXPECT_EQ(path, QDir(folder).absoluteFilePath(QString::fromLatin1(c.file))) << c.what;
        // The new text is stored before the loop below, so that loop accepts the change to this
        // one file and rejects a change to any other recorded so far.
        contents.insert(QString::fromLatin1(c.file), readAll(path));
        EXPECT_TRUE(contents.value(QString::fromLatin1(c.file)).contains(d.conf.product)) << c.what;
        for (auto it = contents.cbegin(); it != contents.cend(); ++it)
            EXPECT_EQ(readAll(folder + QLatin1Char('/') + it.key()), it.value())
                << c.what << ": " << qPrintable(it.key());
    }
    QStringList files = QDir(folder).entryList(QDir::Files | QDir::Hidden);
    EXPECT_EQ(files.removeAll(QStringLiteral(".owners")), 1);
    // Twelve steps with three replacements leave nine files, and SN9.csv makes ten.
    EXPECT_EQ(files.size(), contents.size()); // and no lock is left
    // The first number wins unless it is all ones, in which case the second is used as the track
    // ID. Both are padded to eight uppercase digits, so 0x65648E8 gains a leading zero; two zeros
    // give no identity.
    EXPECT_EQ(csv_device_id(0xD965BBDA, 0x1234), QStringLiteral("uuid_D965BBDA"));
    EXPECT_EQ(csv_device_id(0xFFFFFFFF, 0x65648E8), QStringLiteral("track_065648E8"));
    EXPECT_EQ(csv_device_id(0, 0), QString());
}

// An owners line names exactly the file its bytes name, or none: a line that
// this tool cannot have written (a NUL in it, bytes that are not UTF-8)
// names no owner, and a carriage return inside a name stays. Read otherwise
// it would become another file's entry (cut at the NUL, with replacement
// characters, without the carriage return), and that device would replace
// a file that is not its own.
TEST(CsvLog, AnOwnersLineNamesOnlyTheFileItsBytesName)
{
    const struct {
        const char *what;
        // A file name, a tab and the device make up a line. The first case needs its length
        // spelled out: 7 + 1 + 13 characters, then the NUL, the x and the line end make 24.
        QByteArray line;
        const char *device; // the device the mangled line would name
    } cases[] = {
        {"a NUL in the device", QByteArray("SN1.csv\tuuid_00000001\0x\n", 24), "uuid_00000001"},
        {"not UTF-8", QByteArray("SN1.csv\tuuid_0000000\xff\n"), "uuid_0000000\xef\xbf\xbd"},
        // Text mode would drop the carriage return inside the name.
        {"another file's name", QByteArray("SN\r1.csv\tuuid_00000001\r\n"), "uuid_00000001"},
    };
    for (const auto &c : cases) {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("csv_log"));
        QDir().mkpath(folder);
        {
            // Both files are closed at the end of the block, so csv_write finds the prepared line
            // and the other device's record complete.
            QFile owners(folder + QStringLiteral("/.owners"));
            ASSERT_TRUE(owners.open(QIODevice::WriteOnly));
            owners.write(c.line);
            QFile theirs(folder + QStringLiteral("/SN1.csv"));
            ASSERT_TRUE(theirs.open(QIODevice::WriteOnly));
            theirs.write("theirs\n");
        }
        QFwUpdateData d = runData(0);
        d.conf.serial = QStringLiteral("SN1");
        csv_prepare(d, QStringLiteral("1.0.0"));
        QString path;
        ASSERT_EQ(csv_write(d, QString::fromUtf8(c.device), QDate(2026, 1, 2), folder, &path), 0) << c.what;
        // Serial and device are chosen so that a lenient reading of the line would make SN1.csv
        // this device's own. Only that name is ruled out; which other one is taken does not matter
        // here.
        EXPECT_NE(QFileInfo(path).fileName(), QStringLiteral("SN1.csv")) << c.what;
        EXPECT_EQ(readAll(folder + QStringLiteral("/SN1.csv")), QStringLiteral("theirs\n")) << c.what;
    }
}

// A product or serial with a comma, a quote or a line break stays in its
// cell; the row of plain values is unchanged.
TEST(CsvLog, CellsWithSeparatorsAreQuoted)
{
    QTemporaryDir dir;
    QFwUpdateData d = runData(0);
    d.conf.product = QStringLiteral("Box, \"Pro\"\n2");
    csv_prepare(d, QStringLiteral("1.2.3"));
    ASSERT_EQ(csv_write(d, kDevice, QDate(2026, 3, 5), dir.path()), 0);
    // The whole text is compared, since cutting at line ends would split the quoted cell. The cell
    // is wrapped in quotes, its inner quotes are doubled and its line break stays as it is.
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("SN000123.csv"))),
              QStringLiteral("Date,Product,Serial Number,Read Device FW Version,MP Write FW Version\n"
                             "3/5/2026,\"Box, \"\"Pro\"\"\n2\",SN000123,1.2.3,0\n"));
}

} // namespace
