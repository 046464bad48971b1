// The random user UUID burned into a bridge's eFuse: 16 bytes from the
// system's cryptographic source with the version (4) and variant bits of an
// RFC 4122 random UUID, and its 36-character lower-case text form. No byte
// is 0xFF, the value of a blank eFuse byte.
#pragma once

#include <array>
#include <cstdint>
#include <string>

struct UserUuid {
    std::array<std::uint8_t, 16> bytes{};
    std::string text;
};

// Throws std::runtime_error naming the failing call when the system's
// random source fails.
UserUuid generate_user_uuid();

// The text form of 16 bytes: 8-4-4-4-12 lower-case hex digits.
std::string uuid_text(const std::array<std::uint8_t, 16> &bytes);
