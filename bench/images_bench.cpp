// A 1 MiB firmware image written into flash with read-back, through the
// command path and an emulated enclosure, on the fast and on the realistic
// timing profile.
//
// Counters: modelled_MBps is the payload over the bridge's modelled time for
// every command of the write (bus, latency, flash); flash_limit_MBps is the
// payload over what the flash part alone needs (erase, program, one read to
// verify), the physical limit; limit_ratio = modelled / limit rate (1.0 would
// mean the host adds nothing to what the flash needs). The wall-clock rate is
// the host's own cost, as the emulator does not sleep.
#include "bridge/bridgetypes.h"
#include "bridge/dhandle.h"
#include "bridge/sptiupdate.h"
#include "emulator/timing.h"
#include "tests/support/emudeviceio.h"
#include "tools/imagewriter/imagewriter.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace
{

constexpr char kPath[] = "\\\\.\\PHYSICALDRIVE1";
constexpr std::uint32_t kImageSize = 1u << 20;
constexpr std::uint32_t kSegmentAddress = 0x100000;

void BM_WriteFirmwareImage(benchmark::State &state)
{
    const bool realistic = state.range(0) != 0;
    auto owned = std::make_unique<emutest::EmuBackend>();
    emutest::EmuBackend *backend = owned.get();
    platform::ScopedBackend scope(std::move(owned));

    // The running firmware and the image to write, for the emulator's default controller.
    imagewriter::FirmwareSpec running = imagewriter::normal_spec(3);
    running.segments = {imagewriter::Segment{0x10000, imagewriter::pattern(16384, 1)}};
    imagewriter::FirmwareSpec spec = imagewriter::normal_spec(3);
    spec.segments = {imagewriter::Segment{kSegmentAddress, imagewriter::pattern(kImageSize - 2048, 2)}};
    const std::string path =
        (std::filesystem::temp_directory_path() / ("mptool-bench-" + std::to_string(::getpid()) + ".bin"))
            .string();
    if (!imagewriter::write_file(path, imagewriter::build_firmware(spec))) {
        state.SkipWithError("cannot write the image file");
        return;
    }

    emu::EnclosureConfig config;
    config.timing = realistic ? emu::TimingProfile::realistic() : emu::TimingProfile::fast();
    config.normal_image = imagewriter::build_firmware(running);
    config.boot_from = emu::BootMode::Normal;
    auto dev = std::make_shared<emu::Enclosure>(config);
    backend->io.devices[kPath] = dev;

    dHandle h;
    SptiUpdate up;
    if (h.open(kPath) != 0 || up.fw_write_unlock(h) != 0) {
        state.SkipWithError("enclosure not ready");
        std::filesystem::remove(path);
        return;
    }

    const std::uint32_t payload = kImageSize - 2048;
    std::uint64_t modelled_us = 0;
    for (auto _ : state) {
        dev->clear_history();
        if (up.write_fw_bin(h, path, {}) != 0) {
            state.SkipWithError("write_fw_bin failed");
            break;
        }
        for (const emu::CommandRecord &r : dev->history())
            modelled_us += r.outcome.duration_us;
    }
    const std::uint64_t limit_us = emu::flash_write_us(config.timing, kSegmentAddress, payload) +
                                   emu::flash_read_us(config.timing, payload);
    const double iterations = static_cast<double>(state.iterations());
    const double modelled_rate = modelled_us ? payload * iterations / static_cast<double>(modelled_us) : 0.0;
    const double limit_rate = limit_us ? payload / static_cast<double>(limit_us) : 0.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * payload);
    state.counters["modelled_MBps"] = modelled_rate; // bytes per us = MB/s
    state.counters["flash_limit_MBps"] = limit_rate;
    state.counters["limit_ratio"] = limit_rate > 0 ? modelled_rate / limit_rate : 0.0;
    h.close();
    std::filesystem::remove(path);
}

} // namespace

BENCHMARK(BM_WriteFirmwareImage)->ArgName("realistic")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
