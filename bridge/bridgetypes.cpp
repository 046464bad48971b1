/*
 * Turns reported numeric codes into static display names by bounds-checked table lookup.
 */
#include "bridge/bridgetypes.h"

const char *boot_state_name(int state)
{
    static const char *const names[] = {"Unknown", "Rom", "Flash", "Golden"};
    return state >= 0 && state < 4 ? names[state] : names[0];
}

const char *usb_speed_name(int speed)
{
    // Entries must stay in USB_SPEED order, as the value is the index: 5 gives "SUPER".
    static const char *const names[] = {"UNKNOWN", "LOW", "FULL", "HIGH", "VARIABLE", "SUPER", "SUPER_PLUS"};
    return speed >= 0 && speed < 7 ? names[speed] : names[0];
}
