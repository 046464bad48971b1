// Advancing a serial number text such as AB+0099 or SN+0x00ff.
//
// The text is split at each '+'. A token starting with 0x or 0X is a hex
// field, a token of decimal digits only is a decimal field, anything else is
// literal text. The first field, in token order, is advanced by the increment;
// every field is printed again (decimal, or 0x with lower-case hex digits)
// zero-padded to the number of digits it had, and the tokens are joined with
// '+' again. A text without any field comes back unchanged.
#pragma once

#include <cstdint>
#include <string>

enum class SerialStep {
    Ok,
    // A field that does not hold an unsigned 64-bit number: a decimal field
    // above 18446744073709551615, a hex field with more than 16 significant
    // digits, "0x" without digits or with a character that is no hex digit,
    // or a first field that the increment would take below 0 or above the
    // largest 64-bit value. Nothing is wrapped.
    FieldOutOfRange,
};

// On success *out holds the new text. On failure *bad_field holds the token
// that could not be advanced and *out is left alone.
SerialStep advance_serial_text(const std::string &text, std::int64_t increment, std::string *out,
                               std::string *bad_field);
