// One record of a parameter page book: a key's bytes as they stand on the
// page, with the key's table entry and the value as shown to the operator.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PGRecord {
    std::vector<std::uint8_t> bytes; // id byte, then the value bytes
    int id = 0;
    std::string name;
    int size = 0;
    int type = 0;
    int exclude = 0;
    std::string text = "n/a"; // display text
    std::int64_t value = 0;   // numeric keys (type 7)
};
