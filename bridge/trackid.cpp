/*
 * Reads the clock as a 1601-based tick count, keeps the values it hands out unique through one
 * shared atomic, and hashes a tick count into an ID.
 */
#include "bridge/trackid.h"

#include <atomic>
#include <chrono>

std::uint64_t system_time_100ns()
{
    // Seconds from 1601-01-01 to 1970-01-01, in 100-nanosecond units.
    constexpr std::uint64_t kEpochOffset = 116444736000000000ull;
    const auto since1970 = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return kEpochOffset + static_cast<std::uint64_t>(since1970.count()) / 100;
}

std::uint32_t trackid_from_time(std::uint64_t time100ns)
{
    constexpr std::uint64_t kModulus = 2147483647u; // 2^31 - 1
    std::uint64_t seed = (time100ns & 0xFFFFFFFFu) % kModulus;
    if (seed == 0)
        seed = 1;
    // The product stays below 2^45, so 64 bits hold it; a seed of 1 gives 16807.
    return static_cast<std::uint32_t>(seed * 16807u % kModulus);
}

std::uint64_t trackid_time_100ns()
{
    static std::atomic<std::uint64_t> last{0};
    const std::uint64_t now = system_time_100ns();
    std::uint64_t previous = last.load();
    std::uint64_t next = 0;
    // A failed exchange reloads previous, so next is worked out afresh: last 100 and now 90 give
    // 101.
    do {
        next = now > previous ? now : previous + 1;
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}
