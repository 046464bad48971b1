// Device identity and information commands on an open handle.
#pragma once

#include <memory>
#include <string>

class dHandle;
class SptiUsb_p;

class SptiUsb
{
public:
    SptiUsb();
    virtual ~SptiUsb();
    SptiUsb(const SptiUsb &) = delete;
    SptiUsb &operator=(const SptiUsb &) = delete;

    // True when the product revision is one the tool serves.
    bool is_supported(dHandle &h);
    // The read that the bridge requires before flash writes.
    int fw_write_unlock(dHandle &h);
    // "Rom", "Flash" or "Golden". Always 0.
    int get_boot_str(dHandle &h, std::string *name);
    // "<vendor> <product>" from the INQUIRY data.
    int get_device_str(dHandle &h, std::string *name);
    // "major.minor.patch" and "YYYY.MM.DD"; either pointer may be null.
    int get_fwver_str(dHandle &h, std::string *version, std::string *buildDate);
    // The USB link speed name; the string is left unchanged on failure.
    int get_usb3_lnkspeed_str(dHandle &h, std::string *speed);

private:
    std::unique_ptr<SptiUsb_p> p;
};
