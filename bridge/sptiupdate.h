// Firmware, boot state and parameter-page commands on an open handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class dHandle;
class SptiUpdate_p;
class ICSeries;

class SptiUpdate
{
public:
    // Size of the parameter page in the signature sector.
    static constexpr std::uint32_t kPageMax = 2048;

    SptiUpdate();
    virtual ~SptiUpdate();
    SptiUpdate(const SptiUpdate &) = delete;
    SptiUpdate &operator=(const SptiUpdate &) = delete;

    int fw_write_unlock(dHandle &h);
    // Always 0; the state is Rom (1), Flash (2) or Golden (3).
    int get_boot(dHandle &h, std::uint8_t *state);
    int get_fw_ver(dHandle &h, int *major, int *minor, int *patch);
    // The firmware's largest transfer, clamped to 4096..65536.
    int get_fw_max_bufSize(dHandle &h, std::uint32_t *size);
    int read_flash_id(dHandle &h, std::uint32_t *id);
    // The conversion's value of the flash id, or -1 when it cannot be read.
    int get_flash_id_value(dHandle &h, const std::function<int(std::uint32_t)> &convert);
    int hwdma_set_enable(dHandle &h, std::uint8_t wanted);
    // True when the device answers INQUIRY as a CD-ROM.
    bool is_cdrom(dHandle &h);
    // The parameter page: `length` (at most 2048) bytes from the second half
    // of the signature sector; writing keeps the first half unchanged.
    int read_pg(dHandle &h, std::uint8_t *buffer, std::uint32_t length);
    int write_pg(dHandle &h, const std::uint8_t *buffer, std::uint32_t length);

    // Flash programming and boot switching (sptiupdate_fw.cpp). The progress
    // callback is called once per written piece with its length.
    using Progress = std::function<void(int)>;
    // Flash (2) or Golden (3) from the image's signature block; anything else
    // asks for the boot ROM. Takes effect at the next fw_restart.
    int change_boot_to(dHandle &h, int target, const std::string &path);
    int write_bin(dHandle &h, const std::string &path, std::uint32_t flashAddress, const Progress &progress);
    int write_fw_bin(dHandle &h, const std::string &path, const Progress &progress);
    int write_led_bin(dHandle &h, const std::string &path, const Progress &progress);
    // Restarts the bridge and closes the handle.
    int fw_restart(dHandle &h, bool forceUsb2, std::uint8_t mode);
    int set_force_disk(dHandle &h, bool flag);
    int read_risc_dummy14(dHandle &h, std::uint8_t *bit);
    // With fromSeries, the version is read from device memory at the
    // controller series' version address.
    int get_fw_ver(dHandle &h, int *major, int *minor, int *patch, bool fromSeries);

    // Image files.
    int get_fw_ver_from_bin(const std::string &path, int *major, int *minor, int *patch);
    bool check_bin_series(const std::string &path, const ICSeries &series, bool golden);
    int get_bin_flash_end(const std::string &path);
    bool is_led_bin(const std::string &path);
    std::uint32_t get_file_size(const std::string &path);

private:
    std::unique_ptr<SptiUpdate_p> p;
};
