/*
 * Translates between the bits, paths and texts of a ToolSettingsData record and the window's
 * controls. Two tables pair each bit with an action's object name, and both directions walk the
 * same tables, so a new setting needs just one row. apply goes from the record to the window;
 * window_state builds a record from the window, and save hands that record to QToolSettings. An
 * action the window does not have, an unset function in FileSelection or a null panel is skipped.
 */
#include "app/panels/windowsettings.h"

#include "app/engine/qtoolsettings.h"
#include "app/panels/qconfsettings.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QObject>

#include <cstdint>

namespace windowsettings
{

namespace
{

// One row ties a bit to an action. The word is a pointer to member, so the same loop can reach
// UpdateSettings, PGSettings, CSV or ViewSettings in whichever record it is given.
struct BitAction {
    std::uint32_t ToolSettingsData::*word;
    std::uint32_t bit;
    const char *action;
    const char *partner; // checked when the bit is clear
};

// A partner is the other half of an either-or pair: with Update_Parallel clear,
// actionUpdate_Serial gets checked. Names must match the window's object names exactly, since a
// row whose action is not found is passed over silently.
const BitAction kBitActions[] = {
    {&ToolSettingsData::UpdateSettings, tsbits::Update_Parallel, "actionUpdate_Parallel",
     "actionUpdate_Serial"},
    {&ToolSettingsData::UpdateSettings, tsbits::BinGD, "actionBinGD", "actionBinNM"},
    {&ToolSettingsData::UpdateSettings, tsbits::Step_Fwupdate, "actionStep_Fwupdate", nullptr},
    {&ToolSettingsData::UpdateSettings, tsbits::Step_LED, "actionStep_LED", nullptr},
    {&ToolSettingsData::UpdateSettings, tsbits::Step_PG, "actionStep_PG", nullptr},
    {&ToolSettingsData::UpdateSettings, tsbits::Burn_CDROM, "actionBurn_CDROM", nullptr},
    {&ToolSettingsData::UpdateSettings, tsbits::Step_Disk, "actionStep_Disk", nullptr},
    {&ToolSettingsData::UpdateSettings, tsbits::Write_MBR, "actionWrite_MBR", nullptr},
    {&ToolSettingsData::UpdateSettings, tsbits::Step_PreloadFiles, "actionStep_PreloadFiles", nullptr},
    {&ToolSettingsData::PGSettings, tsbits::Serial_inc, "actionSerial_inc", nullptr},
    {&ToolSettingsData::PGSettings, tsbits::Serial_barcode, "actionSerial_barcode", nullptr},
    {&ToolSettingsData::PGSettings, tsbits::Write_UUID, "actionWrite_UUID", nullptr},
    {&ToolSettingsData::PGSettings, tsbits::Disconn_Force_USB2, "actionDisconn_Force_USB2", nullptr},
    {&ToolSettingsData::CSV, tsbits::Gen_csv, "actionGen_csv", nullptr},
};

// In the order the View actions are applied: the image row after the ISO
// row, the LED row last.
const BitAction kViewActions[] = {
    {&ToolSettingsData::ViewSettings, tsbits::View_cfg, "actionView_cfg", nullptr},
    {&ToolSettingsData::ViewSettings, tsbits::View_fwflash, "actionView_fwflash", nullptr},
    {&ToolSettingsData::ViewSettings, tsbits::View_fwgolden, "actionView_fwgolden", nullptr},
    {&ToolSettingsData::ViewSettings, tsbits::View_iso, "actionView_iso", nullptr},
    {&ToolSettingsData::ViewSettings, tsbits::View_img, "actionView_img", nullptr},
    {&ToolSettingsData::ViewSettings, tsbits::View_preload, "actionView_preload", nullptr},
    {&ToolSettingsData::ViewSettings, tsbits::View_ledbin, "actionView_ledbin", nullptr},
};

QAction *action(QObject *window, const char *name)
{
    return window->findChild<QAction *>(QString::fromLatin1(name));
}

bool has(const ToolSettingsData &d, const BitAction &b)
{
    return (d.*(b.word) & b.bit) != 0;
}

} // namespace

void apply(QToolSettings &settings, QObject *window, const FileSelection &files, QConfSettings *panel)
{
    settings.load();
    // A copy, so slots that run during the steps below cannot change the values still to be
    // applied.
    const ToolSettingsData d = settings.record();

    for (const BitAction &b : kBitActions) {
        if (QAction *a = action(window, b.action))
            a->setChecked(has(d, b));
        if (b.partner) {
            if (QAction *p = action(window, b.partner))
                p->setChecked(!has(d, b));
        }
    }
    for (const BitAction &b : kViewActions) {
        // The signal is emitted directly because setChecked emits toggled only when the state
        // changes; this way the connected slots run for every row found, with a clear bit too.
        if (QAction *a = action(window, b.action))
            emit a->toggled(has(d, b));
    }
    if (files.setSelectedFile) {
        // The cast relies on the FileType values running from 0 to kFileTypeCount - 1 without
        // gaps.
        for (int k = 0; k < kFileTypeCount; ++k) {
            const auto kind = static_cast<FileType>(k);
            files.setSelectedFile(kind, QFileInfo(d.file(kind)));
        }
    }
    if (panel) {
        // In a box that is not editable, setCurrentText with a text missing from its list leaves
        // the current entry as it is.
        panel->partition_comboBox->setCurrentText(d.Partition_type);
        panel->format_comboBox->setCurrentText(d.Format);
        panel->volume_name_lineEdit->setText(d.Vol_Label);
    }
}

// Starts from a default record, so whatever has no control in the window keeps its default value
// there. Partner actions are not read: the bit follows the first action of the pair alone.
ToolSettingsData window_state(QObject *window, const FileSelection &files, const QConfSettings *panel)
{
    ToolSettingsData d;
    for (const BitAction &b : kBitActions) {
        if (QAction *a = action(window, b.action))
            d.set_bits(b.word, b.bit, a->isChecked());
    }
    for (const BitAction &b : kViewActions) {
        if (QAction *a = action(window, b.action))
            d.set_bits(b.word, b.bit, a->isChecked());
    }
    if (files.selectedFilePath) {
        for (int k = 0; k < kFileTypeCount; ++k) {
            const auto kind = static_cast<FileType>(k);
            d.file(kind) = files.selectedFilePath(kind);
        }
    }
    if (panel) {
        d.Partition_type = panel->partition_comboBox->currentText();
        d.Format = panel->format_comboBox->currentText();
        d.Vol_Label = panel->volume_name_lineEdit->text();
    }
    return d;
}

void save(QToolSettings &settings, QObject *window, const FileSelection &files, const QConfSettings *panel)
{
    settings.save_window_state(window_state(window, files, panel));
}

} // namespace windowsettings
