// One emulated USB storage enclosure: the bridge controller with its SPI flash,
// eFuse and registers, its boot ROM / golden / normal firmware behaviour, and
// the drive behind it. The simulated bus hands it SCSI commands and asks it
// whether it is on the bus; tests read back what it received.
//
// Thread-safe: every member locks the enclosure.
//
// Nothing thrown inside the model leaves a member: the failure is logged
// (emulator/log.h), a command that fails inside ends with CHECK CONDITION
// hardware error 04/44 (internal target failure), and a power-up or re-attach
// that fails leaves the enclosure off the bus. Only the constructor throws,
// when the device cannot be built at all (no memory for its flash or RAM).
//
// Bus life cycle: plugged in, the enclosure powers up and comes on the bus at
// once. A restart command (0x30) makes it leave the bus; the bus waits
// reattach_delay_us() and then calls reattach(), which runs the boot selection
// and brings it back (or not, as the fault script says). A power cut during a
// flash write leaves it away the same way. unplug() takes it off the bus and
// the power away.
#pragma once

#include "emulator/config.h"
#include "emulator/opalstate.h"
#include "emulator/types.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace emu
{

class Device;

class Enclosure
{
public:
    // Powers the enclosure up: loads the saved state from config.state_dir when
    // there is one, else builds the flash from the configured images.
    explicit Enclosure(EnclosureConfig config);
    ~Enclosure();
    Enclosure(const Enclosure &) = delete;
    Enclosure &operator=(const Enclosure &) = delete;

    // One SCSI command. `data` holds `length` bytes: what the device fills for
    // DataDirection::In, what it takes for Out. While the enclosure is off the
    // bus every command ends with TransportError::DeviceGone.
    CommandOutcome execute(const std::uint8_t *cdb, std::size_t cdb_length, std::uint8_t *data,
                           std::uint32_t length, DataDirection direction);

    // --- the bus side ---
    bool present() const;
    // Away after a restart or a power cut, and due back after reattach_delay_us().
    bool returning() const;
    std::uint64_t reattach_delay_us() const;
    // Runs the boot selection and comes back on the bus; false when it stays away.
    bool reattach();
    void unplug();
    // Power-up after unplug(): a fresh power cycle, then the boot selection.
    bool plug();
    // Counts every time the enclosure came on the bus (1 after construction).
    std::uint64_t attach_count() const;

    BootMode mode() const;
    Presentation presentation() const;
    LinkSpeed link_speed() const;
    UsbIdentity usb_identity() const;
    // INQUIRY vendor and product as the running code presents them.
    std::string inquiry_vendor() const;
    std::string inquiry_product() const;
    std::uint32_t ic_uuid() const;
    std::uint32_t track_id() const;
    // Logical blocks and block size of what is presented (disk or CD-ROM).
    std::uint64_t block_count() const;
    std::uint32_t block_size() const;
    const EnclosureConfig &config() const { return config_; }

    // --- the record of received commands ---
    std::vector<CommandRecord> history() const;
    void clear_history();

    // --- state kept between runs (flash, signature sector, eFuse, registers, drive) ---
    // Each returns 0, or -1 after logging what failed.
    int save_state() const; // into config.state_dir; 0 without doing anything when it is empty
    int save_state(const std::string &dir) const;
    int load_state(const std::string &dir);

    // --- inspection and set-up for tests and the simulated line ---
    std::vector<std::uint8_t> flash(std::uint32_t offset, std::uint32_t length) const;
    std::array<std::uint8_t, 4096> signature_sector() const;
    std::uint8_t efuse(std::uint16_t offset) const;
    OpalState opal_state() const;
    // Places an image file's segments into the flash; with `boot`, also puts its
    // signature block into the signature sector. Returns 0, or -1 for an image
    // whose header does not describe segments inside it and the flash.
    int install_image(const std::vector<std::uint8_t> &image, bool boot);

private:
    EnclosureConfig config_;
    mutable std::mutex mutex_;
    std::unique_ptr<Device> device_;
};

} // namespace emu
