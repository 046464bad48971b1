// Firmware, boot state and parameter-page commands on an open handle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class dHandle;
class SptiUpdate_p;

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

private:
    std::unique_ptr<SptiUpdate_p> p;
};
