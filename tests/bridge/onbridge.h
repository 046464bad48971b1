// A fixture with one emulated enclosure behind the emulated device I/O, and
// helpers to read what the bridge received and what the log said.
#pragma once

#include "bridge/dhandle.h"
#include "emulator/enclosure.h"
#include "tests/bridge/tempdir.h"
#include "tests/support/emudeviceio.h"
#include "tests/support/receivedcommands.h"
#include "bridge/le32.h"
#include "tools/imagewriter/imagewriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace onbridge
{

constexpr char kPath[] = "\\\\.\\PHYSICALDRIVE2";

using emutest::Cmd;

// A device that runs `normal` (or the boot ROM when it is empty), chip id 3.
inline emu::EnclosureConfig config_running(const imagewriter::Bytes &normal)
{
    emu::EnclosureConfig c;
    c.timing = emu::TimingProfile::fast();
    if (!normal.empty()) {
        c.normal_image = normal;
        c.boot_from = emu::BootMode::Normal;
    }
    return c;
}

// Images for the emulator's default controller (chip id 3).
inline imagewriter::FirmwareSpec normal_spec(std::uint32_t seg0 = 20000, std::uint32_t seg1 = 3000)
{
    imagewriter::FirmwareSpec s = imagewriter::normal_spec(3);
    s.major = 2;
    s.minor = 1;
    s.patch = 5;
    s.build_date = 20261201;
    s.segments = {imagewriter::Segment{0x40000, imagewriter::pattern(seg0, 7)}};
    if (seg1 != 0)
        s.segments.push_back(imagewriter::Segment{0x70000, imagewriter::pattern(seg1, 8)});
    return s;
}

inline imagewriter::FirmwareSpec golden_spec()
{
    imagewriter::FirmwareSpec s = imagewriter::golden_spec(3);
    s.major = 1;
    s.build_date = 20260101;
    s.segments = {imagewriter::Segment{0x10000, imagewriter::pattern(30000, 9)}};
    return s;
}

class OnBridge : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto owned = std::make_unique<emutest::EmuBackend>();
        be = owned.get();
        scope = std::make_unique<platform::ScopedBackend>(std::move(owned));
    }
    void TearDown() override
    {
        h.close();
        scope.reset();
    }

    // Plugs an enclosure in, opens it and forgets what it received so far.
    void plug(const emu::EnclosureConfig &config)
    {
        // A new device gets a new handle record: the caches belong to one device.
        h.close();
        h = dHandle();
        dev = std::make_shared<emu::Enclosure>(config);
        be->io.devices[kPath] = dev;
        ASSERT_EQ(h.open(kPath), 0);
        dev->clear_history();
    }

    // After a restart: the enclosure comes back and is opened again.
    void come_back()
    {
        ASSERT_TRUE(dev->returning());
        ASSERT_TRUE(dev->reattach());
        ASSERT_EQ(h.open(kPath), 0);
    }

    std::string save(const std::string &name, const imagewriter::Bytes &bytes)
    {
        const std::string p = dir.path(name);
        EXPECT_TRUE(imagewriter::write_file(p, bytes));
        return p;
    }

    std::vector<Cmd> received() const { return emutest::received_commands(*dev); }

    // Vendor writes that change flash or the signature sector (set address, data).
    int flash_writes() const
    {
        const auto all = received();
        return static_cast<int>(std::count_if(all.begin(), all.end(), [](const Cmd &c) {
            return c.op == 0xE3 && (c.code == 0x10 || c.code == 0x11);
        }));
    }

    int vendor_writes() const
    {
        const auto all = received();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [](const Cmd &c) { return c.op == 0xE3; }));
    }

    bool logged(const std::string &text) const { return count_logged(text) > 0; }
    int count_logged(const std::string &text) const
    {
        return static_cast<int>(
            std::count_if(be->sys.lines.begin(), be->sys.lines.end(),
                          [&](const std::string &l) { return l.find(text) != std::string::npos; }));
    }
    std::string log() const
    {
        std::string s;
        for (const std::string &l : be->sys.lines)
            s += l;
        return s;
    }

    TempDir dir;
    emutest::EmuBackend *be = nullptr;
    std::unique_ptr<platform::ScopedBackend> scope;
    std::shared_ptr<emu::Enclosure> dev;
    dHandle h;
};

} // namespace onbridge
