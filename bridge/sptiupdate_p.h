// The private half of SptiUpdate: the vendor command layer, shared as a
// virtual base with the other command layers built on it.
#pragma once

#include "bridge/sptiusb_p.h"

class SptiUpdate_p : public virtual SptiUsb_p
{
public:
    SptiUpdate_p() = default;
    ~SptiUpdate_p() override = default;
};
