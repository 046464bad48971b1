/*
 * Gives access to the settings record's files by kind, and builds, merges and compares whole
 * records. Merging starts from the stored record and lays the window's part over it, word by word
 * through take.
 */
#include "app/engine/toolsettingsdata.h"

namespace
{

// Indexed by the number of the FileType, so the order here must follow the enum; a kind in the
// wrong place would silently read and write another file's path.
constexpr QString ToolSettingsData::*kFileMembers[kFileTypeCount] = {
    &ToolSettingsData::cfgFile, &ToolSettingsData::binFlashFile, &ToolSettingsData::goldenFile,
    &ToolSettingsData::isoFile, &ToolSettingsData::imgFile,      &ToolSettingsData::preloadFolder,
    &ToolSettingsData::ledFile,
};

std::uint32_t take(std::uint32_t stored, std::uint32_t window, std::uint32_t owned)
{
    // With owned 0x7f03, stored 0x8001 and window 0x0100 give 0x8100: bit 15 is not owned and
    // stays, bit 0 is owned and follows the window to clear.
    return (stored & ~owned) | (window & owned);
}

} // namespace

QString &ToolSettingsData::file(FileType kind)
{
    return this->*kFileMembers[static_cast<int>(kind)];
}

const QString &ToolSettingsData::file(FileType kind) const
{
    return this->*kFileMembers[static_cast<int>(kind)];
}

ToolSettingsData ToolSettingsData::defaults()
{
    ToolSettingsData d;
    // These four bits make 0x503.
    d.UpdateSettings = tsbits::Update_Parallel | tsbits::BinGD | tsbits::Step_Fwupdate | tsbits::Step_PG;
    d.PGSettings = tsbits::Serial_inc;
    d.ViewSettings = tsbits::View_fwflash;
    d.CSV = 0;
    d.TsVerion = 1;
    d.Partition_type = QStringLiteral("GPT");
    d.Format = QStringLiteral("exFAT");
    d.Vol_Label = QStringLiteral("My USB");
    return d;
}

ToolSettingsData ToolSettingsData::merged(const ToolSettingsData &stored, const ToolSettingsData &window)
{
    ToolSettingsData m = stored;
    m.UpdateSettings = take(stored.UpdateSettings, window.UpdateSettings, tsbits::UpdateOwned);
    // PG_Saved is among the owned bits, so take alone would copy the window's value; the added bit
    // sets it regardless.
    m.PGSettings = take(stored.PGSettings, window.PGSettings, tsbits::PGOwned) | tsbits::PG_Saved;
    m.ViewSettings = take(stored.ViewSettings, window.ViewSettings, tsbits::ViewOwned);
    m.CSV = take(stored.CSV, window.CSV, tsbits::CsvOwned);
    for (int k = 0; k < kFileTypeCount; ++k)
        m.file(FileType(k)) = window.file(FileType(k));
    m.Partition_type = window.Partition_type;
    m.Format = window.Format;
    m.Vol_Label = window.Vol_Label;
    return m;
}

bool ToolSettingsData::operator==(const ToolSettingsData &o) const
{
    // Compares whole words, including bits the window does not own. A field added to the record
    // must be added here, or a change to it goes unnoticed.
    return UpdateSettings == o.UpdateSettings && PGSettings == o.PGSettings &&
           ViewSettings == o.ViewSettings && CSV == o.CSV && TsVerion == o.TsVerion &&
           DeviceSel == o.DeviceSel && cfgFile == o.cfgFile && binFlashFile == o.binFlashFile &&
           goldenFile == o.goldenFile && isoFile == o.isoFile && imgFile == o.imgFile &&
           preloadFolder == o.preloadFolder && ledFile == o.ledFile && Partition_type == o.Partition_type &&
           Format == o.Format && Vol_Label == o.Vol_Label;
}
