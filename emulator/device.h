// The emulated bridge behind an Enclosure: all of its state and the handling
// of each command. Not thread-safe; the Enclosure serialises every call.
#pragma once

#include "emulator/blockstore.h"
#include "emulator/config.h"
#include "emulator/efuse.h"
#include "emulator/faultstate.h"
#include "emulator/flashmemory.h"
#include "emulator/opaldrive.h"
#include "emulator/pageidentity.h"
#include "emulator/types.h"

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace emu
{

class Device
{
public:
    static constexpr std::uint32_t kSignatureAddress = 0xAC004000;
    static constexpr std::uint32_t kFlashWindow = 0x20000000;
    static constexpr std::uint32_t kLinkStateRegister = 0xB300C70C;
    static constexpr std::uint32_t kRamBase = 0x8C000000;
    static constexpr std::uint32_t kRamSize = 0x80000;
    static constexpr std::uint32_t kOpalRamBase = 0xBA002000;
    static constexpr std::uint32_t kOpalRamSize = 0x1000;
    static constexpr std::uint32_t kRomUnlockAddress = 0x8C013000;
    static constexpr std::uint32_t kRomMaxTransfer = 4096;

    explicit Device(const EnclosureConfig &config);

    // --- one command ---
    CommandOutcome execute(const std::uint8_t *cdb, std::size_t cdb_length, std::uint8_t *data,
                           std::uint32_t length, DataDirection direction);

    // --- the bus ---
    enum class Bus { Present, Returning, Gone };
    Bus bus() const { return bus_; }
    std::uint64_t reattach_delay_us() const { return reattach_delay_us_; }
    bool reattach();
    void unplug();
    bool plug();
    std::uint64_t attach_count() const { return attach_count_; }

    // --- what it shows ---
    BootMode mode() const { return mode_; }
    Presentation presentation() const { return presents_; }
    LinkSpeed link() const { return link_; }
    UsbIdentity usb_identity() const;
    std::string inquiry_vendor() const;
    std::string inquiry_product() const;
    std::uint32_t track_id() const { return track_id_; }
    std::uint64_t block_count() const;
    std::uint32_t block_size() const { return presents_ == Presentation::CdRom ? 2048 : 512; }
    const std::deque<CommandRecord> &history() const { return history_; }
    void clear_history() { history_.clear(); }

    FlashMemory &flash() { return flash_; }
    const FlashMemory &flash() const { return flash_; }
    std::array<std::uint8_t, 4096> &signature_sector() { return sector_; }
    Efuse &efuse() { return efuse_; }
    const OpalDrive &opal() const { return *opal_; }
    int install_image(const std::vector<std::uint8_t> &image, bool boot);

    // --- state files ---
    void save(const std::string &dir) const; // throws std::runtime_error
    void load(const std::string &dir);

private:
    // power and boot
    void power_on();
    void come_up(std::optional<BootMode> forced);
    BootMode select_boot() const;
    void leave_bus(bool returning);
    void refresh_version_structure();

    // command handlers (each throws CheckCondition to end with CHECK CONDITION)
    std::uint32_t standard_command(const std::uint8_t *cdb, std::size_t cdb_length, std::uint8_t *data,
                                   std::uint32_t length, DataDirection direction, std::uint64_t *extra_us);
    std::uint32_t vendor_read(const std::uint8_t *cdb, std::uint8_t *data, std::uint32_t length,
                              std::uint64_t *extra_us);
    std::uint32_t vendor_write(const std::uint8_t *cdb, const std::uint8_t *data, std::uint32_t length,
                               std::uint64_t *extra_us, bool *power_cut);
    void inquiry(const std::uint8_t *cdb, std::uint8_t *data, std::uint32_t length);
    void disk_io(bool write, std::uint64_t lba, std::uint32_t blocks, std::uint8_t *data,
                 std::uint32_t length);

    // the device address space
    void read_memory(std::uint32_t address, std::uint8_t *out, std::uint32_t length, std::uint64_t *extra_us);
    void write_memory(std::uint32_t address, const std::uint8_t *data, std::uint32_t length,
                      std::uint64_t *extra_us, bool *power_cut);
    std::uint32_t read_register(std::uint32_t address) const;
    void write_register(std::uint32_t address, std::uint32_t value);
    bool is_register(std::uint32_t address) const;
    std::uint8_t *ram(std::uint32_t address, std::uint32_t length);

    bool firmware() const { return mode_ != BootMode::Rom; }
    // Counts an operation of `kinds` (FaultState::on_operation); true when
    // the power goes during it, or already goes during this command.
    bool cut_during(unsigned kinds);
    std::uint32_t max_transfer() const;

    EnclosureConfig config_;
    FlashMemory flash_;
    std::array<std::uint8_t, 4096> sector_{};
    std::array<std::uint8_t, 2048> golden_block_{}; // the last golden block booted or written
    Efuse efuse_;
    std::unique_ptr<BlockStore> disk_;
    std::unique_ptr<OpalDrive> opal_;
    FaultState faults_;

    // registers and RAM (lost at power-off, except where noted)
    std::uint32_t track_id_ = 0;
    std::uint32_t boot_control_ = 0; // kept over a restart, cleared at power-off
    std::map<std::uint32_t, std::uint32_t> scratch_registers_;
    std::vector<std::uint8_t> ram_;
    std::vector<std::uint8_t> opal_ram_;

    // the running session
    Bus bus_ = Bus::Gone;
    std::uint64_t reattach_delay_us_ = 0;
    std::uint64_t attach_count_ = 0;
    BootMode mode_ = BootMode::Rom;
    Presentation presents_ = Presentation::Disk;
    LinkSpeed link_ = LinkSpeed::Super;
    PageIdentity page_;
    std::array<std::uint8_t, 20> version_{};
    bool unlocked_ = false;
    bool rom_request_ = false;
    bool hw_dma_ = true;
    std::optional<std::uint32_t> write_address_;
    std::array<std::uint8_t, 32> last_sense_{};
    bool restart_pending_ = false; // a restart command was taken; leave the bus after answering
    bool power_lost_ = false;      // the next come-up is a power-on
    bool cutting_ = false;         // the power goes during the command in hand
    std::optional<RestartFault> pending_restart_fault_;

    std::deque<CommandRecord> history_;
    // Keeps the record and returns its outcome.
    CommandOutcome finish(CommandRecord r);
};

} // namespace emu
