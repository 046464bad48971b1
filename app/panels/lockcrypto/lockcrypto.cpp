/*
 * Compares two buffers by OR-ing together the XOR of each byte pair, so the loop runs to the end
 * wherever the first difference sits.
 */
#include "app/panels/lockcrypto/lockcrypto.h"

namespace lockcrypto
{

bool equal_constant_time(const void *a, const void *b, std::size_t size)
{
    const volatile unsigned char *x = static_cast<const unsigned char *>(a);
    const volatile unsigned char *y = static_cast<const unsigned char *>(b);
    unsigned char diff = 0;
    for (std::size_t i = 0; i < size; ++i)
        diff = static_cast<unsigned char>(diff | (x[i] ^ y[i]));
    return diff == 0;
}

} // namespace lockcrypto
