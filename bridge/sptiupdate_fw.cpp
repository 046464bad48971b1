// SptiUpdate: flash programming, boot switching and image files.
#include "bridge/sptiupdate.h"

#include "bridge/icseries.h"
#include "bridge/sptiupdate_p.h"

// `path` is used only for the Flash and Golden targets; for any other target no image is opened.
int SptiUpdate::change_boot_to(dHandle &h, int target, const std::string &path)
{
    return p->change_boot_to(h, target, path);
}

// `flashAddress` is an offset within the flash, not a device address.
int SptiUpdate::write_bin(dHandle &h, const std::string &path, std::uint32_t flashAddress,
                          const Progress &progress)
{
    return p->write_bin(h, path, flashAddress, progress);
}

int SptiUpdate::write_fw_bin(dHandle &h, const std::string &path, const Progress &progress)
{
    return p->write_fw_bin(h, path, progress);
}

// Takes no address, unlike write_bin, because the image's header supplies it.
int SptiUpdate::write_led_bin(dHandle &h, const std::string &path, const Progress &progress)
{
    return p->write_led_bin(h, path, progress);
}

// Once the restart command has been sent the handle is closed, even if the command failed, so the
// caller has to open the device again.
int SptiUpdate::fw_restart(dHandle &h, bool forceUsb2, std::uint8_t mode)
{
    return p->fw_restart(h, forceUsb2, mode);
}

// Changes one bit of the boot-control register and sends no restart.
int SptiUpdate::set_force_disk(dHandle &h, bool flag)
{
    return p->set_force_disk(h, flag);
}

// Reports bit 0 of the boot-control register, the bit that fw_restart sets from forceUsb2.
int SptiUpdate::read_risc_dummy14(dHandle &h, std::uint8_t *bit)
{
    return p->read_risc_dummy14(h, bit);
}

// The outputs are written only after the query returned 0, so a failure leaves the caller's
// variables as they were. Any of the three pointers may be null when that number is not wanted.
int SptiUpdate::get_fw_ver(dHandle &h, int *major, int *minor, int *patch, bool fromSeries)
{
    FW_VERSION v;
    // Without fromSeries the call omits the last argument and so leaves the choice of source to
    // the command layer.
    const int rc = fromSeries ? p->get_fw_ver(h, &v, true) : p->get_fw_ver(h, &v);
    if (rc != 0)
        return rc;
    if (major)
        *major = static_cast<int>(v.major);
    if (minor)
        *minor = static_cast<int>(v.minor);
    if (patch)
        *patch = static_cast<int>(v.patch);
    return 0;
}

// The counterpart of get_fw_ver for an image file: it needs no handle and treats null pointers and
// failures the same way.
int SptiUpdate::get_fw_ver_from_bin(const std::string &path, int *major, int *minor, int *patch)
{
    FW_VERSION v;
    const int rc = p->get_fw_ver_from_bin(path, &v);
    if (rc != 0)
        return rc;
    if (major)
        *major = static_cast<int>(v.major);
    if (minor)
        *minor = static_cast<int>(v.minor);
    if (patch)
        *patch = static_cast<int>(v.patch);
    return 0;
}

bool SptiUpdate::check_bin_series(const std::string &path, const ICSeries &series, bool golden)
{
    return p->check_bin_series(path, series, golden);
}

int SptiUpdate::get_bin_flash_end(const std::string &path)
{
    return p->get_bin_flash_end(path);
}

bool SptiUpdate::is_led_bin(const std::string &path)
{
    return p->is_led_bin(path);
}

std::uint32_t SptiUpdate::get_file_size(const std::string &path)
{
    return p->get_file_size(path);
}
