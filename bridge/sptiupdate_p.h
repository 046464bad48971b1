// The private half of SptiUpdate: the vendor command layer, shared as a
// virtual base with the other command layers built on it.
#pragma once

#include "bridge/sptiusb_p.h"
#include "bridge/writeplan.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class ICSeries;

class SptiUpdate_p : public virtual SptiUsb_p
{
public:
    SptiUpdate_p() = default;
    ~SptiUpdate_p() override = default;

    // Flash programming (sptiupdate_p_write.cpp). Called once per written
    // piece, in order, with the piece's length.
    using Progress = std::function<void(int)>;
    static constexpr int kWriteAttempts = 3;
    // Device addresses of the flash window: flash offset OR this.
    static constexpr std::uint32_t kFlashWindow = 0x20000000;
    // Flash offsets the window can address: below the window bit, which the
    // OR above would otherwise swallow. The size of the part is the caller's
    // limit (the flash part table); this is the device's.
    static constexpr std::uint64_t kFlashWindowSpan = kFlashWindow;

    // The whole file at a flash address, forward.
    int write_bin(dHandle &h, const std::string &path, std::uint32_t flashAddress, const Progress &progress);
    // A firmware image: CRC-checked, checked against the device's controller,
    // its two segments each written backward.
    int write_fw_bin(dHandle &h, const std::string &path, const Progress &progress);
    // An LED image at the flash address of its header, backward.
    int write_led_bin(dHandle &h, const std::string &path, const Progress &progress);
    // Writes one piece and reads it back, up to `attempts` times while the
    // read-back differs: 0, the failing command's result, or the comparison
    // sign (1 or -1) after the last attempt.
    int update_write_ex(dHandle &h, std::uint32_t flashAddress, const std::uint8_t *buffer,
                        std::uint32_t length, std::uint32_t pieceSize, int attempts);

    // Boot switching (sptiupdate_p_boot.cpp). Flash (2) and Golden (3) write
    // the image's signature block; any other target asks for the boot ROM.
    int change_boot_to(dHandle &h, int target, const std::string &path);
    // Sets the force-USB2 bit, sends the restart and closes the handle.
    int fw_restart(dHandle &h, bool forceUsb2, std::uint8_t mode);
    int read_risc_dummy14(dHandle &h, std::uint8_t *bit);
    int write_risc_dummy14(dHandle &h, int selector, std::uint32_t value);
    int set_force_disk(dHandle &h, bool flag);

    // Image files (sptiupdate_p_image.cpp); see bridge/fwimage.h.
    int get_header_from_bin(const std::string &path, void *buffer, std::size_t length,
                            const std::function<int(const std::string &)> &check = {});
    int fw_checkCRC32(const std::string &path);
    int get_fw_ver_from_bin(const std::string &path, FW_VERSION *version);
    bool check_bin_series(const std::string &path, const ICSeries &series, bool golden);
    int get_bin_flash_end(const std::string &path);
    bool is_led_bin(const std::string &path);
    std::uint32_t get_file_size(const std::string &path);

private:
    // Refuses an image whose chip id or magic does not fit the device's
    // controller (a device of no known model takes any image).
    void check_image_fits_device(dHandle &h, const std::string &path);
    int write_segments(dHandle &h, const std::string &path, const std::vector<WriteSegment> &segments,
                       std::uint64_t fileSize, const Progress &progress);
    // One piece of write_segments, with read-back (update_write_ex).
    int write_piece(dHandle &h, const WritePiece &w, const std::uint8_t *data, std::uint32_t pieceSize);
};
