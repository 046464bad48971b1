// Values the vendor commands report: boot state, firmware version record and
// USB link speed, with their display names.
#pragma once

#include <cstdint>

enum BootState : std::uint8_t {
    BOOT_UNKNOWN = 0,
    BOOT_ROM = 1,
    BOOT_FLASH = 2,
    BOOT_GOLDEN = 3,
};

// "Unknown", "Rom", "Flash", "Golden"; "Unknown" for any other value.
const char *boot_state_name(int state);

// The 20-byte firmware version record (each field a little-endian 32-bit
// word on the wire); the build date is the decimal number YYYYMMDD.
struct FW_VERSION {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::uint32_t reserved = 0;
    std::uint32_t build_date = 0;
};
constexpr std::uint32_t kFwVersionBytes = 20;

enum USB_SPEED : std::uint8_t {
    USB_SPEED_UNKNOWN = 0,
    USB_SPEED_LOW = 1,
    USB_SPEED_FULL = 2,
    USB_SPEED_HIGH = 3,
    USB_SPEED_VARIABLE = 4,
    USB_SPEED_SUPER = 5,
    USB_SPEED_SUPER_PLUS = 6,
};

// "UNKNOWN", "LOW", ... "SUPER_PLUS"; "UNKNOWN" for any other value.
const char *usb_speed_name(int speed);
