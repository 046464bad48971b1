#include "bridge/useruuid.h"

#include <boost/uuid/entropy_error.hpp>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <stdexcept>

UserUuid generate_user_uuid()
{
    UserUuid u;
    // A blank eFuse byte reads 0xFF, so a byte of that value could not be
    // told from one whose burn never happened: an update that completes a
    // burn cut short would then burn over it. Such a UUID is drawn again
    // (about one draw in twenty).
    const auto has_blank = [&u] {
        return std::find(u.bytes.begin(), u.bytes.end(), std::uint8_t{0xFF}) != u.bytes.end();
    };
    do {
        try {
            // Draws from the system's cryptographic source (getrandom on
            // Linux, BCryptGenRandom on Windows).
            boost::uuids::random_generator gen;
            const boost::uuids::uuid id = gen();
            std::copy(id.begin(), id.end(), u.bytes.begin());
        } catch (const boost::uuids::entropy_error &e) {
            throw std::runtime_error(std::string("Random source failed: ") + e.what());
        }
        u.bytes[6] = static_cast<std::uint8_t>((u.bytes[6] & 0x0F) | 0x40);
        u.bytes[8] = static_cast<std::uint8_t>((u.bytes[8] & 0x3F) | 0x80);
    } while (has_blank());
    u.text = uuid_text(u.bytes);
    return u;
}

std::string uuid_text(const std::array<std::uint8_t, 16> &bytes)
{
    boost::uuids::uuid id{};
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return boost::uuids::to_string(id);
}
