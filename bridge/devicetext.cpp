/*
 * Formats fixed-width device fields and decimal date numbers as display strings.
 */
#include "bridge/devicetext.h"

#include <cstdio>

std::string inquiry_field_text(const std::uint8_t *field, std::size_t width)
{
    std::string text(reinterpret_cast<const char *>(field), width);
    std::size_t end = text.find_last_not_of(' ');
    text.erase(end == std::string::npos ? 0 : end + 1);
    // Blanks went first, so a blank in front of a NUL stays.
    std::size_t nul = text.find('\0');
    if (nul != std::string::npos)
        text.erase(nul);
    return text;
}

std::string build_date_text(std::uint32_t buildDate)
{
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%08u", buildDate);
    std::string all(digits);
    // Ten-digit numbers lose their first two digits: 4294967295 is read as 94967295.
    std::string last = all.substr(all.size() - 8);
    return last.substr(0, 4) + "." + last.substr(4, 2) + "." + last.substr(6, 2);
}
