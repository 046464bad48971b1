/*
 * Gives tests the paths of their fixtures and tools from string macros set at build time; defining
 * MPTOOL_CLI also requires SERIALLOCK_HOLDER.
 */
#include "tests/support/testpaths.h"

namespace testpaths {

const char *fixtures()
{
    return MPTOOL_SOURCE_DIR "/tests/fixtures";
}

const char *source()
{
    return MPTOOL_SOURCE_DIR;
}

const char *mkimage()
{
    return MPTOOL_MKIMAGE;
}

#ifdef MPTOOL_CLI
const char *cli()
{
    return MPTOOL_CLI;
}

const char *seriallockHolder()
{
    return SERIALLOCK_HOLDER;
}

const char *pgcluster()
{
    return MPTOOL_SOURCE_DIR "/tools/pgcluster.sh";
}
#endif

} // namespace testpaths
