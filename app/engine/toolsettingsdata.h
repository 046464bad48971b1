// The tool settings record: what the operator chose for an update run. It is
// stored in the tool settings file and, copied whole, forms the options block
// of the update run data, so the engine and both front ends read the same
// bits at the same positions.
#pragma once

#include "app/engine/filetype.h"

#include <QString>

#include <cstdint>

// Bit positions of the four words of the record.
namespace tsbits
{
// "UpdateSettings"
constexpr std::uint32_t Update_Parallel = 1u << 0; // clear: serial mode
constexpr std::uint32_t BinGD = 1u << 1;           // clear: normal image only
constexpr std::uint32_t Step_Fwupdate = 1u << 8;
constexpr std::uint32_t Step_LED = 1u << 9;
constexpr std::uint32_t Step_PG = 1u << 10;
constexpr std::uint32_t Burn_CDROM = 1u << 11;
constexpr std::uint32_t Step_Disk = 1u << 12;
constexpr std::uint32_t Write_MBR = 1u << 13;
constexpr std::uint32_t Step_PreloadFiles = 1u << 14;
constexpr std::uint32_t UpdateOwned = Update_Parallel | BinGD | Step_Fwupdate | Step_LED | Step_PG |
                                      Burn_CDROM | Step_Disk | Write_MBR | Step_PreloadFiles;

// "PGSettings"
constexpr std::uint32_t PG_Saved = 1u << 0; // set on every save of the window's state, read by nobody
constexpr std::uint32_t Serial_inc = 1u << 8;
constexpr std::uint32_t Serial_barcode = 1u << 9;
constexpr std::uint32_t Write_UUID = 1u << 16;
constexpr std::uint32_t Disconn_Force_USB2 = 1u << 17;
constexpr std::uint32_t PGOwned = PG_Saved | Serial_inc | Serial_barcode | Write_UUID | Disconn_Force_USB2;

// "ViewSettings": which file rows are shown.
constexpr std::uint32_t View_cfg = 1u << 0;
constexpr std::uint32_t View_fwflash = 1u << 1;
constexpr std::uint32_t View_fwgolden = 1u << 2;
constexpr std::uint32_t View_ledbin = 1u << 3;
constexpr std::uint32_t View_iso = 1u << 4;
constexpr std::uint32_t View_img = 1u << 5;
constexpr std::uint32_t View_preload = 1u << 6;
constexpr std::uint32_t ViewOwned = 0x7Fu;

// "CSV"
constexpr std::uint32_t Gen_csv = 1u << 0;
constexpr std::uint32_t CsvOwned = Gen_csv;
} // namespace tsbits

struct ToolSettingsData {
    // The four bit sets and the settings version.
    std::uint32_t UpdateSettings = 0;
    std::uint32_t PGSettings = 0;
    std::uint32_t ViewSettings = 0;
    std::uint32_t CSV = 0;
    std::uint32_t TsVerion = 0;

    // The eleven texts, in the order of the keys "DeviceSel" to "DiskVolLabel".
    QString DeviceSel; // reserved: nothing fills or reads it
    QString cfgFile;
    QString binFlashFile;
    QString goldenFile;
    QString isoFile;
    QString imgFile;
    QString preloadFolder;
    QString ledFile;
    QString Partition_type;
    QString Format;
    QString Vol_Label;

    bool Update_Parallel() const { return has(UpdateSettings, tsbits::Update_Parallel); }
    bool BinGD() const { return has(UpdateSettings, tsbits::BinGD); }
    bool Step_Fwupdate() const { return has(UpdateSettings, tsbits::Step_Fwupdate); }
    bool Step_LED() const { return has(UpdateSettings, tsbits::Step_LED); }
    bool Step_PG() const { return has(UpdateSettings, tsbits::Step_PG); }
    bool Burn_CDROM() const { return has(UpdateSettings, tsbits::Burn_CDROM); }
    bool Step_Disk() const { return has(UpdateSettings, tsbits::Step_Disk); }
    bool Write_MBR() const { return has(UpdateSettings, tsbits::Write_MBR); }
    bool Step_PreloadFiles() const { return has(UpdateSettings, tsbits::Step_PreloadFiles); }
    bool Serial_inc() const { return has(PGSettings, tsbits::Serial_inc); }
    bool Serial_barcode() const { return has(PGSettings, tsbits::Serial_barcode); }
    bool Write_UUID() const { return has(PGSettings, tsbits::Write_UUID); }
    bool Disconn_Force_USB2() const { return has(PGSettings, tsbits::Disconn_Force_USB2); }
    bool Gen_csv() const { return has(CSV, tsbits::Gen_csv); }

    // Sets or clears `mask` in one of the four words:
    // set_bits(&ToolSettingsData::UpdateSettings, tsbits::Step_LED, true).
    void set_bits(std::uint32_t ToolSettingsData::*word, std::uint32_t mask, bool on)
    {
        if (on)
            this->*word |= mask;
        else
            this->*word &= ~mask;
    }

    // The selected file of a kind.
    QString &file(FileType kind);
    const QString &file(FileType kind) const;

    // The values of a new settings file: parallel mode, golden image, the
    // firmware and page steps, serial increment, only the firmware row shown,
    // version 1, no files, GPT / exFAT / "My USB".
    static ToolSettingsData defaults();

    // `stored` with the bits and texts that the window owns taken from
    // `window`: the listed bits of the four words, bit 0 of "PGSettings" set,
    // the seven file texts and the three disk texts. Bits nobody lists, the
    // version and the reserved device text keep their stored values.
    static ToolSettingsData merged(const ToolSettingsData &stored, const ToolSettingsData &window);

    bool operator==(const ToolSettingsData &o) const;
    bool operator!=(const ToolSettingsData &o) const { return !(*this == o); }

private:
    static bool has(std::uint32_t word, std::uint32_t mask) { return (word & mask) != 0; }
};
