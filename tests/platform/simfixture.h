// Shared set-up of the simulated-line tests: one QCoreApplication for the
// process, a temporary state folder, and a line of scripted devices.
#pragma once

#include "platform/sim/simbackend.h"
#include "tests/platform/scripteddevice.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace simtest
{

inline QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "sim_tests";
    static char *argv[] = {name, nullptr};
    static QCoreApplication instance(argc, argv);
    return instance;
}

// Runs the event loop until `done` holds or a generous deadline passes
// (a missing message then fails the test's own assertions, not a timer).
inline bool spin_until(const std::function<bool()> &done, int deadlineMs = 20000)
{
    QDeadlineTimer deadline(deadlineMs);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

class SimLineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        app();
        ASSERT_TRUE(m_dir.isValid());
    }

    // Builds a backend over `text`; every device is a ScriptedDevice that
    // `customise` may adjust before the line starts.
    std::unique_ptr<sim::SimBackend>
    build(const std::string &text, std::function<void(const std::string &, ScriptedDevice &)> customise = {})
    {
        std::string error;
        auto factory = [&](const sim::LineDevice &d, const sim::DeviceContext &, std::string *) {
            auto dev = std::make_unique<ScriptedDevice>();
            if (customise)
                customise(d.name, *dev);
            devices[d.name] = dev.get();
            return std::unique_ptr<sim::BusDevice>(std::move(dev));
        };
        auto b = sim::SimBackend::create(text, folder(), factory, &error);
        EXPECT_TRUE(b) << error;
        return b;
    }

    std::string folder() const { return m_dir.path().toStdString() + "/line"; }

    std::map<std::string, ScriptedDevice *> devices;

private:
    QTemporaryDir m_dir;
};

} // namespace simtest
