// The UI lock's primitives on Linux: OpenSSL's libcrypto.
#include "app/panels/lockcrypto/lockcrypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <memory>

namespace lockcrypto
{

// RAND_bytes reports failure as 0 or -1, so only an exact 1 counts as success. The size check
// keeps the cast to int from changing the value.
bool random_bytes(unsigned char *out, std::size_t size)
{
    return size <= INT_MAX && RAND_bytes(out, int(size)) == 1;
}

bool pbkdf2_sha256(const unsigned char *password, std::size_t passwordSize, const unsigned char *salt,
                   std::size_t saltSize, unsigned iterations, unsigned char *out, std::size_t outSize)
{
    // OpenSSL takes these numbers as int, the iteration count included, so larger ones are refused
    // here and not turned negative by the casts.
    if (saltSize == 0 || iterations < 1 || iterations > INT_MAX || passwordSize > INT_MAX ||
        saltSize > INT_MAX || outSize > INT_MAX)
        return false;
    return PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password), int(passwordSize), salt, int(saltSize),
                             int(iterations), EVP_sha256(), int(outSize), out) == 1;
}

bool aes256_cbc(Direction direction, const unsigned char *key, const unsigned char *iv,
                const unsigned char *in, std::size_t size, unsigned char *out)
{
    if (size == 0 || size % kAesBlockBytes != 0 || size > INT_MAX)
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    const int enc = direction == Direction::Encrypt ? 1 : 0;
    int n = 0, tail = 0;
    // Padding goes off before any data passes. With it on, encrypting 32 bytes would produce 48
    // and run past an `out` of `size` bytes, and decrypting would try to strip padding that is not
    // there. The final call then adds nothing, so `n` alone should already equal `size`.
    return ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, iv, enc) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_CipherUpdate(ctx.get(), out, &n, in, int(size)) == 1 &&
           EVP_CipherFinal_ex(ctx.get(), out + n, &tail) == 1 && std::size_t(n + tail) == size;
}

void cleanse(void *data, std::size_t size)
{
    if (size > 0)
        OPENSSL_cleanse(data, size);
}

} // namespace lockcrypto
