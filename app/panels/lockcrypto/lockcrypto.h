// The cryptographic primitives of the UI lock, from the system's own
// library: OpenSSL's libcrypto on Linux, CNG (bcrypt.dll) on Windows. Both
// give the same bytes for the same input, so a lock file written on one
// system opens on the other. No Qt: the Windows cross build tests it without.
#pragma once

#include <cstddef>

namespace lockcrypto
{

constexpr std::size_t kAesKeyBytes = 32;
constexpr std::size_t kAesBlockBytes = 16;

// `size` bytes from the system's cryptographic generator; false on failure.
bool random_bytes(unsigned char *out, std::size_t size);

// PBKDF2 with HMAC-SHA-256, `outSize` bytes. False for an empty salt,
// iterations below 1 or a failure of the library.
bool pbkdf2_sha256(const unsigned char *password, std::size_t passwordSize, const unsigned char *salt,
                   std::size_t saltSize, unsigned iterations, unsigned char *out, std::size_t outSize);

enum class Direction { Encrypt, Decrypt };

// AES-256 in CBC mode without padding: `size` is a whole number of blocks
// (false otherwise, and for a failure of the library). `out` may not overlap
// `in`.
bool aes256_cbc(Direction direction, const unsigned char *key, const unsigned char *iv,
                const unsigned char *in, std::size_t size, unsigned char *out);

// Overwrites the bytes in a way the compiler does not drop.
void cleanse(void *data, std::size_t size);

// Equal content, in time that depends on the size only.
bool equal_constant_time(const void *a, const void *b, std::size_t size);

} // namespace lockcrypto
