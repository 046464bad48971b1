// Shared set-up of the discovery tests on the simulated line: emulated
// enclosures (one may present a disk and a CD-ROM at once), the backend
// installed for the test, and helpers that drive an enclosure the way an
// update does.
#pragma once

#include "bridge/bridgetypes.h"
#include "bridge/sptiupdate.h"
#include "platform/sim/emulateddevice.h"
#include "platform/sim/simbackend.h"
#include "qtbridge/disklist.h"
#include "tests/platform/simfixture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace linetest
{

// An enclosure whose storage stack builds a disk and a CD-ROM object for it.
class DualDevice : public sim::BusDevice
{
public:
    explicit DualDevice(std::unique_ptr<sim::BusDevice> inner) : m_inner(std::move(inner)) {}
    sim::UsbIdentity usbIdentity() override { return m_inner->usbIdentity(); }
    std::vector<sim::LunIdentity> units() override
    {
        std::vector<sim::LunIdentity> u = m_inner->units();
        if (!u.empty()) {
            sim::LunIdentity cd = u.front();
            cd.kind = platform::kStorageCdrom;
            u.push_back(cd);
        }
        return u;
    }
    sim::BusDevice &inner() { return *m_inner; }
    sim::CommandOutcome execute(std::size_t, const std::uint8_t *cdb, std::size_t n, void *data,
                                std::uint32_t length, std::uint8_t direction) override
    {
        return m_inner->execute(0, cdb, n, data, length, direction);
    }
    bool onBus() override { return m_inner->onBus(); }
    std::optional<std::chrono::nanoseconds> returnDelay() override { return m_inner->returnDelay(); }
    void comeBack() override { m_inner->comeBack(); }

private:
    std::unique_ptr<sim::BusDevice> m_inner;
};

class LineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        simtest::app();
        ASSERT_TRUE(m_dir.isValid());
        Dlist::setDeviceLockTimeout(std::chrono::seconds(10));
    }

    // Installs a line of emulated enclosures; a device named "dual*" presents
    // a disk and a CD-ROM.
    void start(const std::string &text, const std::string &folder = "line")
    {
        std::string error;
        const sim::DeviceFactory emulated = sim::emulated_device_factory();
        sim::DeviceFactory factory = [emulated](const sim::LineDevice &d, const sim::DeviceContext &c,
                                                std::string *e) -> std::unique_ptr<sim::BusDevice> {
            auto dev = emulated(d, c, e);
            if (dev && d.name.rfind("dual", 0) == 0)
                return std::make_unique<DualDevice>(std::move(dev));
            return dev;
        };
        auto backend =
            sim::SimBackend::create(text, m_dir.path().toStdString() + "/" + folder, factory, &error);
        ASSERT_TRUE(backend) << error;
        m_sim = backend.get();
        m_scope = std::make_unique<platform::ScopedBackend>(std::move(backend));
    }

    sim::SimBackend &sim() { return *m_sim; }
    // The state folder of the line started with `folder`.
    std::string lineFolder(const std::string &folder = "line") const
    {
        return m_dir.path().toStdString() + "/" + folder;
    }
    emu::Enclosure &enclosure(const std::string &name)
    {
        sim::BusDevice *d = sim().line().device(name);
        if (auto *dual = dynamic_cast<DualDevice *>(d))
            d = &dual->inner();
        return dynamic_cast<sim::EmulatedDevice &>(*d).enclosure();
    }

    // Restarts the bridge behind a record into a boot mode, as an update does.
    static void restart(Dlist::DEVICE_INF &dev, std::uint8_t mode)
    {
        ASSERT_FALSE(dev.open_fd().is_invalid());
        SptiUpdate update;
        update.fw_restart(dev, false, mode);
        dev.close_fd();
    }

    void TearDown() override { m_scope.reset(); }

    // The position, among the commands of one vendor code, of the first
    // command whose CDB carries `address` (either byte order); 0 when none.
    static std::uint32_t nth_with_address(const std::vector<emu::CommandRecord> &history, std::uint8_t code,
                                          std::uint32_t address)
    {
        std::uint32_t n = 0;
        for (const emu::CommandRecord &r : history) {
            if (r.cdb.size() < 16 || r.cdb[0] != 0xE2 || r.cdb[4] != code)
                continue;
            ++n;
            for (std::size_t i = 5; i + 4 <= r.cdb.size(); ++i) {
                const std::uint32_t be = std::uint32_t{r.cdb[i]} << 24 | std::uint32_t{r.cdb[i + 1]} << 16 |
                                         std::uint32_t{r.cdb[i + 2]} << 8 | r.cdb[i + 3];
                const std::uint32_t le = std::uint32_t{r.cdb[i + 3]} << 24 |
                                         std::uint32_t{r.cdb[i + 2]} << 16 |
                                         std::uint32_t{r.cdb[i + 1]} << 8 | r.cdb[i];
                if (be == address || le == address)
                    return n;
            }
        }
        return 0;
    }

    static std::uint32_t count_code(const std::vector<emu::CommandRecord> &history, std::uint8_t code)
    {
        std::uint32_t n = 0;
        for (const emu::CommandRecord &r : history)
            n += r.cdb.size() >= 5 && r.cdb[0] == 0xE2 && r.cdb[4] == code;
        return n;
    }

private:
    QTemporaryDir m_dir;
    sim::SimBackend *m_sim = nullptr;
    std::unique_ptr<platform::ScopedBackend> m_scope;
};

} // namespace linetest
