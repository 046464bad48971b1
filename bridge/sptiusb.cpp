/*
 * Gives callers device identity and status as text, hiding the command layer behind a pointer.
 * Most calls ask SptiUsb_p for raw values and turn them into names or formatted strings, while the
 * device name comes straight from INQUIRY data. Output strings are optional and are assigned after
 * a successful query, except for the boot state, which is always reported.
 */
#include "bridge/sptiusb.h"

#include "bridge/devicetext.h"
#include "bridge/spti.h"
#include "bridge/sptiusb_p.h"
#include "common/log.h"

#include <cstdio>

SptiUsb::SptiUsb() : p(new SptiUsb_p)
{
    MP_LOG(LogLevel::Trace, "SptiUsb::SptiUsb", "%s", "");
}

SptiUsb::~SptiUsb()
{
    MP_LOG(LogLevel::Trace, "SptiUsb::~SptiUsb", "%s", "");
}

// A failed INQUIRY also gives false, so false does not prove that the revision is unsupported.
bool SptiUsb::is_supported(dHandle &h)
{
    return p->is_supported(h) == 0;
}

int SptiUsb::fw_write_unlock(dHandle &h)
{
    return p->fw_write_unlock(h);
}

int SptiUsb::get_boot_str(dHandle &h, std::string *name)
{
    std::uint8_t state = BOOT_UNKNOWN;
    // The result needs no check: get_boot returns 0 and overwrites the state even when its command
    // fails, reporting Rom then.
    p->get_boot(h, &state);
    if (name)
        *name = boot_state_name(state);
    return 0;
}

int SptiUsb::get_device_str(dHandle &h, std::string *name)
{
    std::uint8_t inquiry[kInquiryLength] = {};
    int rc = InquiryProperty(h, inquiry, 10);
    if (rc != 0) {
        MP_LOG(LogLevel::Critical, "SptiUsb::get_device_str", "Inquiry device failed.");
        return rc;
    }
    // INQUIRY data holds the vendor in bytes 8 to 15 and the product in bytes 16 to 31, as
    // fixed-width fields without a terminator, so the lengths are passed.
    std::string vendor = inquiry_field_text(inquiry + 8, 8);
    std::string product = inquiry_field_text(inquiry + 16, 16);
    std::string device = vendor + " " + product;
    MP_LOG(LogLevel::Trace, "SptiUsb::get_device_str", "Vendor ID = %s, Product ID = %s, Device Name = %s",
           vendor.c_str(), product.c_str(), device.c_str());
    if (name)
        *name = device;
    return 0;
}

int SptiUsb::get_fwver_str(dHandle &h, std::string *version, std::string *buildDate)
{
    FW_VERSION v;
    int rc = p->get_fw_ver(h, &v);
    if (rc != 0)
        return rc;
    // Three ints of at most 11 characters, two dots and the terminator need 36 bytes, so the text
    // is not cut.
    char text[48];
    std::snprintf(text, sizeof(text), "%d.%d.%d", static_cast<int>(v.major), static_cast<int>(v.minor),
                  static_cast<int>(v.patch));
    std::string date = build_date_text(v.build_date);
    MP_LOG(LogLevel::Trace, "SptiUsb::get_fwver_str", "FW ver = %s, Build date = %s", text, date.c_str());
    if (version)
        *version = text;
    if (buildDate)
        *buildDate = date;
    return 0;
}

int SptiUsb::get_usb3_lnkspeed_str(dHandle &h, std::string *speed)
{
    std::uint8_t value = USB_SPEED_UNKNOWN;
    int rc = p->get_usb3_lnkspeed(h, &value);
    if (rc == 0 && speed)
        *speed = usb_speed_name(value);
    return rc;
}
