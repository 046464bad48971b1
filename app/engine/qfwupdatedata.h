// One update run: the options block (the tool settings record, copied whole),
// the configuration summary, and the run state of the device being updated.
// A value type; each worker holds its own copy.
#pragma once

#include "app/engine/qconfdata.h"
#include "app/engine/toolsettingsdata.h"
#include "store/linesettings.h"

#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstdint>

// One cell of a device's CSV row.
struct CsvColumn {
    bool enabled = false; // a disabled column is left out of the file
    int index = 0;        // the column number
    QString header;
    QString value;
};

// Done-step bits: one per step that finished on the current device.
namespace donebits
{
constexpr std::int32_t Firmware = 0x01;
constexpr std::int32_t Led = 0x02;
constexpr std::int32_t Page = 0x04;
constexpr std::int32_t Iso = 0x08;
constexpr std::int32_t Format = 0x10;
constexpr std::int32_t ShadowMbr = 0x20;
constexpr std::int32_t Preload = 0x40;
} // namespace donebits

// The names of the step bits (donebits), in sequence order: "firmware",
// "led", "page", "iso", "format", "mbr", "preload".
QStringList step_names(std::int32_t bits);

class QFwUpdateData
{
public:
    // Update options: modes, steps, options, view flags, files and disk
    // values, laid out as the tool settings record.
    ToolSettingsData options;

    // Configuration summary from the parameter panel.
    QConfData conf;

    // The station's line (the tool settings' group "Line"): with a service,
    // the page step takes its serials from the line's database.
    LineSettings line;

    // Run state of the current device.
    bool golden_ready = false;
    std::int32_t done_steps = 0;
    // True once the page step has written conf.serial into the current
    // device's page; the device's CSV record is then named by that serial.
    bool serial_written = false;
    QVector<CsvColumn> csv_columns;

    // Shorthands for the options the engine reads.
    bool Update_Parallel() const { return options.Update_Parallel(); }
    bool BinGD() const { return options.BinGD(); }
    bool Step_Fwupdate() const { return options.Step_Fwupdate(); }
    bool Step_LED() const { return options.Step_LED(); }
    bool Step_PG() const { return options.Step_PG(); }
    bool Burn_CDROM() const { return options.Burn_CDROM(); }
    bool Step_Disk() const { return options.Step_Disk(); }
    bool Write_MBR() const { return options.Write_MBR(); }
    bool Step_PreloadFiles() const { return options.Step_PreloadFiles(); }
    bool Serial_inc() const { return options.Serial_inc(); }
    bool Write_UUID() const { return options.Write_UUID(); }
    bool Disconn_Force_USB2() const { return options.Disconn_Force_USB2(); }
    bool Gen_csv() const { return options.Gen_csv(); }
    bool done(std::int32_t bit) const { return (done_steps & bit) != 0; }
    // The step bits of the steps the run selected.
    std::int32_t selected_steps() const;
};

Q_DECLARE_METATYPE(QFwUpdateData)

// Registers the run data under the name "QFwUpdateData" for queued signals.
// Safe to call more than once.
void register_qfwupdatedata_metatype();
