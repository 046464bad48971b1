// Device memory write and read-back of 1 MiB through the command path and an
// emulated enclosure on the fast timing profile. Reports the payload rate and
// how many times the transport copied each data byte on the way (0 when
// every piece goes straight from the caller's buffer).
#include "bridge/dhandle.h"
#include "bridge/spti.h"
#include "bridge/sptiusb_p.h"
#include "tests/emulator/testhost.h"
#include "tests/support/emudeviceio.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr std::uint32_t kFlashWindow = 0x20000000 + 0x200000; // flash no image uses
constexpr std::uint32_t kPayload = 1u << 20;

void BM_WriteMemReadBack(benchmark::State &state)
{
    const std::size_t misalign = static_cast<std::size_t>(state.range(0));
    auto owned = std::make_unique<emutest::EmuBackend>();
    emutest::EmuBackend *backend = owned.get();
    platform::ScopedBackend scope(std::move(owned));
    emu::EnclosureConfig config;
    config.timing = emu::TimingProfile::fast();
    // Normal firmware running, so that transfers go in pieces of its largest size.
    emutest::ImageSpec image;
    image.flash_address = 0x10000;
    config.normal_image = emutest::make_image(image);
    config.boot_from = emu::BootMode::Normal;
    backend->io.devices["\\\\.\\PHYSICALDRIVE1"] = std::make_shared<emu::Enclosure>(config);
    backend->io.adapter.alignmentMask = 3;

    dHandle h;
    SptiUsb_p cmd;
    std::uint32_t window = 0;
    if (h.open("\\\\.\\PHYSICALDRIVE1") != 0 || cmd.fw_write_unlock(h) != 0 ||
        cmd.get_fw_max_bufSize(h, &window) != 0) {
        state.SkipWithError("enclosure not ready");
        return;
    }

    std::vector<std::uint8_t> out(kPayload + 8), in(kPayload + 8);
    std::uint8_t *src = out.data() + misalign;
    std::uint8_t *dst = in.data() + misalign;
    for (std::uint32_t i = 0; i < kPayload; ++i)
        src[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));

    spti::reset_copy_stats();
    for (auto _ : state) {
        if (cmd.write_mem(h, kFlashWindow, src, kPayload, window) != 0) {
            state.SkipWithError("write_mem failed");
            break;
        }
        for (std::uint32_t off = 0; off < kPayload; off += window) {
            if (cmd.read_mem(h, kFlashWindow + off, dst + off, window) != 0) {
                state.SkipWithError("read_mem failed");
                break;
            }
        }
        benchmark::DoNotOptimize(dst);
    }
    const spti::CopyStats stats = spti::copy_stats();
    if (std::memcmp(src, dst, kPayload) != 0)
        state.SkipWithError("read-back differs from what was written");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPayload);
    state.counters["window"] = window;
    state.counters["copies_per_byte"] =
        stats.bytesMoved ? static_cast<double>(stats.bytesCopied) / static_cast<double>(stats.bytesMoved)
                         : 0.0;
    h.close();
}

} // namespace

BENCHMARK(BM_WriteMemReadBack)->ArgName("misalign")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
