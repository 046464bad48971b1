/*
 * Registers the run data for queued signals, gathers the selected steps into one bit mask and
 * turns such a mask into names.
 */
#include "app/engine/qfwupdatedata.h"

void register_qfwupdatedata_metatype()
{
    qRegisterMetaType<QFwUpdateData>("QFwUpdateData");
}

QStringList step_names(std::int32_t bits)
{
    // A name's position is its bit number, so the order must match donebits: 0x05 gives "firmware"
    // and "page".
    static const char *const names[] = {"firmware", "led", "page", "iso", "format", "mbr", "preload"};
    QStringList out;
    for (int i = 0; i < 7; ++i)
        if (bits & (1 << i))
            out << QString::fromLatin1(names[i]);
    return out;
}

std::int32_t QFwUpdateData::selected_steps() const
{
    // Uses the same bits as done_steps, so the two masks can be compared.
    std::int32_t bits = 0;
    if (Step_Fwupdate())
        bits |= donebits::Firmware;
    if (Step_LED())
        bits |= donebits::Led;
    if (Step_PG())
        bits |= donebits::Page;
    if (Burn_CDROM())
        bits |= donebits::Iso;
    if (Step_Disk())
        bits |= donebits::Format;
    if (Write_MBR())
        bits |= donebits::ShadowMbr;
    if (Step_PreloadFiles())
        bits |= donebits::Preload;
    return bits;
}
