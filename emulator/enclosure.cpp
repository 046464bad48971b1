/*
 * Wraps one Device behind a mutex and keeps failures of the model from reaching the caller. Calls
 * that may fail run through guarded(), which logs an exception and answers with a fallback.
 * Construction loads saved state, if there is any, before it plugs the device in; a successful
 * reattach and destruction save it again. An empty state_dir turns this automatic loading and
 * saving off, while the calls that take a directory still work.
 */
#include "emulator/enclosure.h"

#include "emulator/checkcondition.h"
#include "emulator/device.h"
#include "emulator/log.h"

#include <exception>
#include <sys/stat.h>

namespace emu
{

namespace
{

// Only flash.bin is probed, yet Device::load() also needs sector.bin, golden.bin, efuse.bin and
// registers.txt and throws if one is absent; opal.txt alone may be missing.
bool has_state(const std::string &dir)
{
    struct stat st {
    };
    return !dir.empty() && ::stat((dir + "/flash.bin").c_str(), &st) == 0;
}

void report(const char *where, const char *what) noexcept
{
    // This runs inside the catch handlers of a noexcept function, so an exception escaping from
    // the log would end the process.
    try {
        log(LogSeverity::Error, where, what);
    } catch (...) {
        // Nothing more can be said without memory.
    }
}

// Runs one call into the model. Whatever the model throws (an allocation that
// fails, a state file gone bad) stays inside the enclosure: it is logged and
// the call answers `fallback`.
template <typename R, typename F> R guarded(const char *where, R fallback, F &&call) noexcept
{
    try {
        return call();
    } catch (const std::exception &e) {
        report(where, e.what());
    } catch (...) {
        report(where, "unknown failure");
    }
    return fallback;
}

// The answer to a command on which the model itself failed: status 2 is CHECK CONDITION in SCSI,
// so the host looks at the sense data for the reason.
CommandOutcome internal_failure()
{
    CommandOutcome out;
    out.status = 2;
    out.sense = make_sense(sense::kHardwareError, 0x44, 0); // internal target failure
    return out;
}

} // namespace

Enclosure::Enclosure(EnclosureConfig config) : config_(std::move(config))
{
    // The parameter has been moved from by now, so the device must be built from the member.
    device_ = std::make_unique<Device>(config_);
    if (has_state(config_.state_dir)) {
        // A failed load is logged and start-up goes on with whatever was read before the failure.
        // With a golden.bin of the wrong size, flash and signature sector come from the files and
        // the rest stays as constructed.
        guarded("Enclosure::Enclosure", false, [&] {
            device_->load(config_.state_dir);
            return true;
        });
    }
    // A power-up that fails leaves the enclosure off the bus.
    if (!guarded("Enclosure::Enclosure", false, [&] { return device_->plug(); }))
        device_->unplug();
}

Enclosure::~Enclosure()
{
    // Takes no lock here, because save_state() locks the mutex itself.
    save_state();
}

CommandOutcome Enclosure::execute(const std::uint8_t *cdb, std::size_t cdb_length, std::uint8_t *data,
                                  std::uint32_t length, DataDirection direction)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("Enclosure::execute", internal_failure(),
                   [&] { return device_->execute(cdb, cdb_length, data, length, direction); });
}

bool Enclosure::present() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->bus() == Device::Bus::Present;
}

bool Enclosure::returning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->bus() == Device::Bus::Returning;
}

std::uint64_t Enclosure::reattach_delay_us() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->reattach_delay_us();
}

bool Enclosure::reattach()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Tells a throw apart from a plain refusal, since both leave back false. Only a throw unplugs
    // the device; when it merely answers false, its bus state is left alone.
    bool failed = true;
    const bool back = guarded("Enclosure::reattach", false, [&] {
        const bool r = device_->reattach();
        failed = false;
        return r;
    });
    if (failed)
        device_->unplug(); // a come-up that failed midway stays off the bus instead of half up
    if (!back)
        return false;
    // Calls the device directly because save_state() would lock the mutex a second time, which
    // std::mutex does not allow. A save that fails is logged and the reattach still counts as
    // successful.
    if (!config_.state_dir.empty()) {
        guarded("Enclosure::reattach", false, [&] {
            device_->save(config_.state_dir);
            return true;
        });
    }
    return true;
}

void Enclosure::unplug()
{
    std::lock_guard<std::mutex> lock(mutex_);
    device_->unplug();
}

bool Enclosure::plug()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike in reattach(), a plain false and an exception both end with the device unplugged.
    if (guarded("Enclosure::plug", false, [&] { return device_->plug(); }))
        return true;
    device_->unplug();
    return false;
}

std::uint64_t Enclosure::attach_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->attach_count();
}

BootMode Enclosure::mode() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->mode();
}

Presentation Enclosure::presentation() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->presentation();
}

LinkSpeed Enclosure::link_speed() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->link();
}

UsbIdentity Enclosure::usb_identity() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->usb_identity();
}

std::string Enclosure::inquiry_vendor() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->inquiry_vendor();
}

std::string Enclosure::inquiry_product() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->inquiry_product();
}

std::uint32_t Enclosure::ic_uuid() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->efuse().ic_uuid();
}

std::uint32_t Enclosure::track_id() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->track_id();
}

std::uint64_t Enclosure::block_count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->block_count();
}

std::uint32_t Enclosure::block_size() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->block_size();
}

// Hands out a copy made under the lock, so later commands do not alter it. An empty result can
// also mean that the copy failed.
std::vector<CommandRecord> Enclosure::history() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("Enclosure::history", std::vector<CommandRecord>(), [&] {
        const auto &h = device_->history();
        return std::vector<CommandRecord>(h.begin(), h.end());
    });
}

void Enclosure::clear_history()
{
    std::lock_guard<std::mutex> lock(mutex_);
    device_->clear_history();
}

int Enclosure::save_state() const
{
    // Having nowhere to save counts as success. The lock is left to the overload below, as taking
    // it here too would deadlock.
    if (config_.state_dir.empty())
        return 0;
    return save_state(config_.state_dir);
}

// Answers 0, or -1 on failure. The files are replaced one after another, so a failure at
// golden.bin leaves new flash.bin and sector.bin files beside the old remaining ones.
int Enclosure::save_state(const std::string &dir) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("Enclosure::save_state", -1, [&] {
        device_->save(dir);
        return 0;
    });
}

// Replaces the stored contents under a device that may be running: nothing is unplugged or
// restarted, and the boot mode stays as it was.
int Enclosure::load_state(const std::string &dir)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("Enclosure::load_state", -1, [&] {
        device_->load(dir);
        return 0;
    });
}

std::vector<std::uint8_t> Enclosure::flash(std::uint32_t offset, std::uint32_t length) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before the buffer is allocated, so an oversized length costs no memory. The offset
    // counts from the start of the flash, not from the window address.
    if (!device_->flash().contains(offset, length))
        return {};
    return guarded("Enclosure::flash", std::vector<std::uint8_t>(), [&] {
        std::vector<std::uint8_t> out(length);
        device_->flash().read(offset, out.data(), length);
        return out;
    });
}

std::array<std::uint8_t, 4096> Enclosure::signature_sector() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->signature_sector();
}

std::uint8_t Enclosure::efuse(std::uint16_t offset) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An offset of 256 or more would index past the array; it answers 0xFF, the same as an
    // unprogrammed byte.
    return offset < Efuse::kSize ? device_->efuse().read(offset) : 0xFF;
}

OpalState Enclosure::opal_state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_->opal().state();
}

int Enclosure::install_image(const std::vector<std::uint8_t> &image, bool boot)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return guarded("Enclosure::install_image", -1, [&] { return device_->install_image(image, boot); });
}

} // namespace emu
