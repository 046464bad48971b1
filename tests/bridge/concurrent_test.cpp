// Two bridges driven at once from two workers through the whole command path:
// the bridge library over the simulated line's device I/O, as the update
// workers of the tool do. Run under ThreadSanitizer by the test command.
#include "bridge/dhandle.h"
#include "bridge/sptiupdate.h"
#include "platform/platform.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/simbackend.h"
#include "tests/bridge/tempdir.h"
#include "tests/platform/simfixture.h"
#include "tools/imagewriter/imagewriter.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <thread>

namespace
{

namespace iw = imagewriter;

struct Job {
    std::string path;
    std::array<std::string, 2> files; // written in turn, so every round changes the flash
    std::string failure;              // empty when every step went through
    int rounds = 0;
};

iw::FirmwareSpec spec_for(std::uint8_t chip, std::uint32_t seed, int minor)
{
    iw::FirmwareSpec s = iw::normal_spec(chip);
    s.major = 3;
    s.minor = static_cast<std::uint32_t>(minor);
    s.patch = seed;
    s.build_date = 20261216;
    // Two segments, the second long enough to take several transfers.
    s.segments = {iw::Segment{0x40000, iw::pattern(9000, seed)},
                  iw::Segment{0x60000, iw::pattern(150000, seed + 100)}};
    return s;
}

// One worker: opens its device and writes its two images in turn, checking
// the firmware version the bridge reports between writes.
void run(Job &job, int rounds)
{
    dHandle h;
    if (int rc = h.open(job.path)) {
        job.failure = "open " + std::to_string(rc);
        return;
    }
    SptiUpdate up;
    for (int i = 0; i < rounds && job.failure.empty(); ++i) {
        int major = 0, minor = 0, patch = 0;
        int rc = up.fw_write_unlock(h);
        if (rc) {
            job.failure = "unlock " + std::to_string(rc);
        } else if ((rc = up.write_fw_bin(h, job.files[std::size_t(i % 2)], {})) != 0) {
            job.failure = "write " + std::to_string(rc);
        } else if ((rc = up.get_fw_ver(h, &major, &minor, &patch)) != 0) {
            job.failure = "version " + std::to_string(rc);
        } else {
            ++job.rounds;
        }
    }
    h.close();
}

TEST(Concurrency, TwoBridgesUpdatedFromTwoThreadsKeepTheirOwnData)
{
    simtest::app();
    TempDir dir;
    std::string error;
    auto owned = sim::SimBackend::create("profile fast\ncontroller r ports 2\n"
                                         "enclosure a at r:1 firmware=current\n"
                                         "enclosure b at r:2 firmware=current\n",
                                         dir.path("line"), sim::emulated_device_factory(), &error);
    ASSERT_TRUE(owned) << error;
    sim::SimBackend *backend = owned.get();
    platform::ScopedBackend scope(std::move(owned));

    const char *names[] = {"a", "b"};
    std::array<Job, 2> jobs;
    for (std::size_t n = 0; n < 2; ++n) {
        emu::Enclosure &e =
            dynamic_cast<sim::EmulatedDevice &>(*backend->line().device(names[n])).enclosure();
        const std::uint8_t chip = e.config().model.chip_id;
        Job &job = jobs[n];
        job.path = backend->paths().makeDevicePath(platform::kStorageDisk, static_cast<std::uint32_t>(n + 1));
        for (std::size_t k = 0; k < 2; ++k) {
            job.files[k] = dir.path(std::string(names[n]) + std::to_string(k) + ".bin");
            const auto spec = spec_for(chip, static_cast<std::uint32_t>(10 * n + k + 1), static_cast<int>(k));
            ASSERT_TRUE(iw::write_file(job.files[k], iw::build_firmware(spec)));
        }
    }

    constexpr int kRounds = 3;
    std::thread first(run, std::ref(jobs[0]), kRounds);
    std::thread second(run, std::ref(jobs[1]), kRounds);
    first.join();
    second.join();

    for (std::size_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(names[n]);
        EXPECT_EQ(jobs[n].failure, "");
        EXPECT_EQ(jobs[n].rounds, kRounds);
        // Each flash holds the last image its own worker wrote, nothing of the other's.
        emu::Enclosure &e =
            dynamic_cast<sim::EmulatedDevice &>(*backend->line().device(names[n])).enclosure();
        const iw::FirmwareSpec last =
            spec_for(e.config().model.chip_id, static_cast<std::uint32_t>(10 * n + (kRounds - 1) % 2 + 1),
                     (kRounds - 1) % 2);
        EXPECT_EQ(e.flash(0x40000, 9000), last.segments[0].data);
        EXPECT_EQ(e.flash(0x60000, 150000), last.segments[1].data);
    }
}

} // namespace
