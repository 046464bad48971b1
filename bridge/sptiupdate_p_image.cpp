// SptiUpdate_p: the image-file queries, on the readers of bridge/fwimage.h.
#include "bridge/fwimage.h"
#include "bridge/sptiupdate_p.h"

// change_boot_to fetches the signature block this way, without a `check`, and uses the bytes only
// after a result of 0.
int SptiUpdate_p::get_header_from_bin(const std::string &path, void *buffer, std::size_t length,
                                      const std::function<int(const std::string &)> &check)
{
    return fwimage::get_header_from_bin(path, buffer, length, check);
}

int SptiUpdate_p::fw_checkCRC32(const std::string &path)
{
    return fwimage::fw_checkCRC32(path);
}

// SptiUpdate::get_fw_ver_from_bin reads `version` only when this returns 0.
int SptiUpdate_p::get_fw_ver_from_bin(const std::string &path, FW_VERSION *version)
{
    return fwimage::get_fw_ver_from_bin(path, version);
}

bool SptiUpdate_p::check_bin_series(const std::string &path, const ICSeries &series, bool golden)
{
    return fwimage::check_bin_series(path, series, golden);
}

// Like the other queries here it takes no device handle, so an image can be examined before a
// device is opened.
int SptiUpdate_p::get_bin_flash_end(const std::string &path)
{
    return fwimage::get_bin_flash_end(path);
}

bool SptiUpdate_p::is_led_bin(const std::string &path)
{
    return fwimage::is_led_bin(path);
}

std::uint32_t SptiUpdate_p::get_file_size(const std::string &path)
{
    return fwimage::get_file_size(path);
}
