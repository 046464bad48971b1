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

#ifdef MPTOOL_CLI
const char *cli()
{
    return MPTOOL_CLI;
}

const char *mkimage()
{
    return MPTOOL_MKIMAGE;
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
