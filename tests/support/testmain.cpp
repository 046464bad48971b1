// The main of every test binary: the process locale as the programs set it at
// start, then the tests.
#include "common/processlocale.h"

#include <gtest/gtest.h>

int main(int argc, char **argv)
{
    set_process_locale();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
