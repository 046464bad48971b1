// One stored line of a configuration file: a key, its value in the form the
// value text was recognised as, and the comment lines that stood before it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Kinds of value, tested in this order on the value text of a key line.
enum ValueType : int {
    kValueNone = 0,    // not recognised; such a line is never stored
    kValueBytes = 1,   // hex byte list: 01 a0 ff
    kValueHex = 2,     // hex number: 0x1a2b
    kValueDecimal = 3, // decimal number: 12
    kValueString = 4,  // quoted text: "My USB"
    kValueBool = 5,    // yes / no, y / n, on / off, true / false
};

struct ParserNode {
    std::string key;
    int type = kValueNone;
    std::vector<std::uint8_t> bytes;   // kValueBytes
    std::int64_t number = 0;           // kValueHex, kValueDecimal; 1 or 0 for kValueBool
    std::string text;                  // kValueString without quotes; lower-cased word of kValueBool
    std::vector<std::string> comments; // comment and empty lines directly before the key line
    bool changed = false;              // given a new value since it was read
};
