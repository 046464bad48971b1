/*
 * Checks the data that describes one update run: its empty default, the option readers, the CD-ROM
 * configuration value and the trip through QVariant. The option readers are thin views of bits in
 * three settings words, so they are tested against each other to show that no two share a bit. The
 * last test fills the options, configuration, done steps and CSV columns together and compares
 * them after the trip.
 */
#include "app/engine/qfwupdatedata.h"

#include <QVariant>

#include <functional>

#include <gtest/gtest.h>

namespace
{

TEST(QFwUpdateData, DefaultIsAnEmptyRun)
{
    const QFwUpdateData d;
    EXPECT_EQ(d.options, ToolSettingsData());
    EXPECT_FALSE(d.golden_ready);
    EXPECT_EQ(d.done_steps, 0);
    EXPECT_TRUE(d.csv_columns.isEmpty());
    EXPECT_FALSE(d.conf.has_cdrom_cfg);
    EXPECT_EQ(d.conf.cdrom_cfg_value(), 0u);
    EXPECT_TRUE(d.conf.serial.isEmpty());
}

// Each reader is tried with its bit alone and with all bits but its own. The first catches a
// reader of the wrong bit, the second a reader whose mask is too wide.
TEST(QFwUpdateData, EachOptionReadsItsOwnBit)
{
    using Word = std::uint32_t ToolSettingsData::*;
    // Pointers to members let one table name both the settings word and the bit, so the loop can
    // set either without a switch.
    const Word U = &ToolSettingsData::UpdateSettings, P = &ToolSettingsData::PGSettings,
               C = &ToolSettingsData::CSV;
    const struct {
        const char *name;
        Word word;
        int bit;
        std::function<bool(const QFwUpdateData &)> read;
    } cases[] = {
        {"Update_Parallel", U, 0, [](const QFwUpdateData &d) { return d.Update_Parallel(); }},
        {"BinGD", U, 1, [](const QFwUpdateData &d) { return d.BinGD(); }},
        {"Step_Fwupdate", U, 8, [](const QFwUpdateData &d) { return d.Step_Fwupdate(); }},
        {"Step_LED", U, 9, [](const QFwUpdateData &d) { return d.Step_LED(); }},
        {"Step_PG", U, 10, [](const QFwUpdateData &d) { return d.Step_PG(); }},
        {"Burn_CDROM", U, 11, [](const QFwUpdateData &d) { return d.Burn_CDROM(); }},
        {"Step_Disk", U, 12, [](const QFwUpdateData &d) { return d.Step_Disk(); }},
        {"Write_MBR", U, 13, [](const QFwUpdateData &d) { return d.Write_MBR(); }},
        {"Step_PreloadFiles", U, 14, [](const QFwUpdateData &d) { return d.Step_PreloadFiles(); }},
        {"Serial_inc", P, 8, [](const QFwUpdateData &d) { return d.Serial_inc(); }},
        {"Serial_barcode", P, 9, [](const QFwUpdateData &d) { return d.options.Serial_barcode(); }},
        {"Write_UUID", P, 16, [](const QFwUpdateData &d) { return d.Write_UUID(); }},
        {"Disconn_Force_USB2", P, 17, [](const QFwUpdateData &d) { return d.Disconn_Force_USB2(); }},
        {"Gen_csv", C, 0, [](const QFwUpdateData &d) { return d.Gen_csv(); }},
    };
    for (const auto &c : cases) {
        QFwUpdateData only;
        // Step_LED, for example, has bit 9, so UpdateSettings becomes 0x200 and the other two
        // words stay 0.
        only.options.*c.word = 1u << c.bit;
        QFwUpdateData allBut;
        // All three words are filled, not just the one under test, so a reader that looks into the
        // wrong word also returns true and fails.
        allBut.options.UpdateSettings = allBut.options.PGSettings = allBut.options.CSV = ~0u;
        allBut.options.set_bits(c.word, 1u << c.bit, false);
        EXPECT_TRUE(c.read(only)) << c.name;
        EXPECT_FALSE(c.read(allBut)) << c.name;
        for (const auto &other : cases) {
            // Comparing the pointers is enough here: both loops run over the same array, so the
            // names are the same pointer only for the same entry.
            if (other.name != c.name) {
                EXPECT_FALSE(other.read(only)) << other.name << " reads the bit of " << c.name;
            }
        }
    }
}

TEST(QFwUpdateData, CdromConfigurationValueIsBytesOneToFour)
{
    // Byte 1 is the lowest: 01 02 03 84 reads as 0x84030201. The 0xAA before and the 0x55 after
    // must not show in the value.
    QConfData conf;
    conf.set_cdrom_cfg({0xAA, 0x01, 0x02, 0x03, 0x84, 0x55});
    EXPECT_TRUE(conf.has_cdrom_cfg);
    EXPECT_EQ(conf.cdrom_cfg_value(), 0x84030201u);

    // An entry of 20 bytes is accepted. The 0x99 at index 15 must not end up in byte 14, which
    // keeps its own 0x11.
    std::vector<std::uint8_t> many(20, 0x11);
    many[15] = 0x99;
    conf.set_cdrom_cfg(many);
    EXPECT_EQ(conf.cdrom_cfg[14], 0x11);
    EXPECT_EQ(conf.cdrom_cfg_value(), 0x11111111u);

    // The object still holds the long entry, so bytes left over from it would give 0x11111107
    // instead of 0x07.
    conf.set_cdrom_cfg({0x00, 0x07});
    EXPECT_EQ(conf.cdrom_cfg_value(), 0x07u); // a short entry reads zeros beyond its end

    conf.set_cdrom_cfg({});
    EXPECT_FALSE(conf.has_cdrom_cfg);
    EXPECT_EQ(conf.cdrom_cfg_value(), 0u);
}

TEST(QFwUpdateData, TravelsAsARegisteredMetaType)
{
    // QMetaType::type() finds a type by its name, so the registration has to come before it.
    // Queued signals between threads look up their argument types in the same way.
    register_qfwupdatedata_metatype();
    EXPECT_EQ(QMetaType::type("QFwUpdateData"), qMetaTypeId<QFwUpdateData>());

    QFwUpdateData d;
    d.options = ToolSettingsData::defaults();
    d.options.cfgFile = QStringLiteral("configure/a.cfg");
    d.conf.serial = QStringLiteral("SN0001");
    d.conf.set_cdrom_cfg({1, 2, 3, 4, 5});
    // Firmware is left out on purpose, so the check below shows that done() tells the bits apart
    // after the trip.
    d.done_steps = donebits::Page | donebits::Preload;
    d.csv_columns.append(CsvColumn{true, 2, QStringLiteral("Serial Number"), QStringLiteral("SN0001")});
    const QFwUpdateData back = QVariant::fromValue(d).value<QFwUpdateData>();
    EXPECT_EQ(back.options, d.options);
    EXPECT_EQ(back.conf.serial, d.conf.serial);
    EXPECT_EQ(back.conf.cdrom_cfg_value(), d.conf.cdrom_cfg_value());
    EXPECT_TRUE(back.done(donebits::Preload));
    EXPECT_FALSE(back.done(donebits::Firmware));
    ASSERT_EQ(back.csv_columns.size(), 1);
    EXPECT_EQ(back.csv_columns[0].value, QStringLiteral("SN0001"));
}

} // namespace
