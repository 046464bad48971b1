#include "app/engine/csvlog.h"
#include "tests/engine/printers.h"

#include "tools/imagewriter/imagewriter.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace
{

QString readAll(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QStringLiteral("<missing>");
    return QString::fromUtf8(f.readAll());
}

QFwUpdateData runData(std::uint32_t steps)
{
    QFwUpdateData d;
    d.options.UpdateSettings = steps;
    d.options.CSV = tsbits::Gen_csv;
    d.conf.product = QStringLiteral("NXB4550");
    d.conf.serial = QStringLiteral("SN000123");
    return d;
}

TEST(CsvLog, HeaderHoldsTheColumnsOfTheCheckedSteps)
{
    const QString base =
        QStringLiteral("Date,Product,Serial Number,Read Device FW Version,MP Write FW Version");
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
        ASSERT_EQ(d.csv_columns.size(), 12) << c.what;
        ASSERT_EQ(csv_write(d, QDate(2026, 3, 5), dir.filePath(QStringLiteral("csv_log"))), 0) << c.what;
        const QString text = readAll(dir.filePath(QStringLiteral("csv_log/SN000123.csv")));
        EXPECT_EQ(text.section(QLatin1Char('\n'), 0, 0), base + QString::fromLatin1(c.tail)) << c.what;
        EXPECT_EQ(text.count(QLatin1Char('\n')), 2) << c.what;
        EXPECT_EQ(text.section(QLatin1Char('\n'), 1, 1).count(QLatin1Char(',')),
                  text.section('\n', 0, 0).count(','))
            << c.what;
    }
}

TEST(CsvLog, ValuesFollowVersionsAndDoneBits)
{
    QTemporaryDir dir;
    imagewriter::FirmwareSpec spec = imagewriter::normal_spec(0x21);
    spec.major = 3;
    spec.minor = 10;
    spec.patch = 7;
    spec.segments = {{0x10000, imagewriter::pattern(4096, 1)}};
    const QString image = dir.filePath(QStringLiteral("normal.bin"));
    ASSERT_TRUE(imagewriter::write_file(image.toStdString(), imagewriter::build_firmware(spec)));
    const QString folder = dir.filePath(QStringLiteral("csv_log"));

    const struct {
        const char *what;
        std::uint32_t steps;
        QString image;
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
        d.done_steps = c.done;
        ASSERT_EQ(csv_write(d, QDate(2026, 3, 5), folder), 0) << c.what;
        const QString text = readAll(folder + QStringLiteral("/SN000123.csv"));
        EXPECT_EQ(text.section(QLatin1Char('\n'), 1, 1), QString::fromLatin1(c.values)) << c.what;
    }
}

TEST(CsvLog, AFailedDeviceVersionReadLeavesTheCellEmpty)
{
    QTemporaryDir dir;
    QFwUpdateData d = runData(0);
    csv_prepare(d, QString());
    ASSERT_EQ(csv_write(d, QDate(2026, 12, 31), dir.path()), 0);
    EXPECT_EQ(readAll(dir.filePath(QStringLiteral("SN000123.csv"))).section(QLatin1Char('\n'), 1, 1),
              QStringLiteral("12/31/2026,NXB4550,SN000123,,0"));
}

TEST(CsvLog, HostileSerialNeverLeavesTheFolder)
{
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
        const QString folder = dir.filePath(QStringLiteral("run/csv_log"));
        QFwUpdateData d = runData(0);
        d.conf.serial = c.serial;
        csv_prepare(d, QStringLiteral("1.0.0"));
        ASSERT_EQ(csv_write(d, QDate(2026, 1, 2), folder), 0) << qPrintable(expected);
        const QStringList written = QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
        EXPECT_EQ(written, QStringList{expected});
        EXPECT_EQ(QDir(dir.filePath(QStringLiteral("run")))
                      .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("csv_log")});
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                  QStringList{QStringLiteral("run")});
    }
}

} // namespace
