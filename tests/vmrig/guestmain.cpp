// The test program the rig runs inside its virtual machine: the Linux
// backend installed as on a station, a Qt event loop for its hot-plug
// monitor, and the scenario's tests (the rig picks them with a filter).
#include "common/processlocale.h"
#include "common/standardfds.h"
#include "platform/linux/linuxbackend.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char **argv)
{
    if (!ensure_standard_descriptors())
        return 127;
    set_process_locale();
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    platform::install(std::make_unique<lnx::LinuxBackend>());
    const int rc = RUN_ALL_TESTS();
    platform::install(nullptr);
    return rc;
}
