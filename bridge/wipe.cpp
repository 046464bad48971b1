/*
 * Zeroes a buffer with explicit_bzero under glibc and byte by byte through a volatile pointer
 * elsewhere.
 */
#include "bridge/wipe.h"

#include <cstdint>
#include <cstring>

void secure_wipe(void *p, std::size_t n)
{
    if (p == nullptr || n == 0)
        return;
#if defined(__GLIBC__)
    explicit_bzero(p, n);
#else
    volatile std::uint8_t *v = static_cast<volatile std::uint8_t *>(p);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = 0;
#endif
}
