// A QApplication for the tests of the window's panels, made once before the
// first test and on the offscreen platform unless the caller chose another.
#include "tests/support/offscreenleaks.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace
{

class GuiApplication : public ::testing::Environment
{
public:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "panels_tests";
        static char *argv[] = {name, nullptr};
        app = std::make_unique<QApplication>(argc, argv);
    }
    void TearDown() override { app.reset(); }

private:
    std::unique_ptr<QApplication> app;
};

[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new GuiApplication);

} // namespace
