// SptiUsb: controller model and track ID.
#include "bridge/sptiusb.h"

#include "bridge/icseries.h"
#include "bridge/sptiusb_p.h"

// False covers both an unmatched model, which leaves series empty, and a failed register read,
// which leaves it untouched.
bool SptiUsb::get_icseries(dHandle &h, ICSeries *series)
{
    return p->get_icnode(h, series) == 0;
}

int SptiUsb::write_trackID_autogen(dHandle &h, std::uint32_t *trackId)
{
    return p->write_trackID_autogen(h, trackId);
}
