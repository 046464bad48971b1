/*
 * Allocates and frees the command layer that an SptiPeriph owns; the include of its full
 * definition is what lets unique_ptr delete it here.
 */
#include "bridge/sptiperiph.h"

#include "bridge/sptiusb_p.h"
#include "common/log.h"

SptiPeriph::SptiPeriph() : p(new SptiUsb_p)
{
    MP_LOG(LogLevel::Trace, "SptiPeriph::SptiPeriph", "%s", "");
}

SptiPeriph::~SptiPeriph()
{
    MP_LOG(LogLevel::Trace, "SptiPeriph::~SptiPeriph", "%s", "");
}
