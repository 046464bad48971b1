// Texts made from device answers: INQUIRY string fields and build dates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A fixed-width INQUIRY field as text: trailing blanks stripped, then cut at
// the first NUL.
std::string inquiry_field_text(const std::uint8_t *field, std::size_t width);

// A build date number as "YYYY.MM.DD" from its last eight decimal digits,
// zeros put in front of shorter numbers (so 250314 gives "0025.03.14").
std::string build_date_text(std::uint32_t buildDate);
