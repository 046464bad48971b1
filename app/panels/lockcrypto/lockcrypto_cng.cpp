// The UI lock's primitives on Windows: CNG (bcrypt.dll), which every
// Windows since Vista carries.
#include "app/panels/lockcrypto/lockcrypto.h"

#include <windows.h>

#include <bcrypt.h>

#include <climits>

namespace lockcrypto
{

namespace
{

// NTSTATUS is signed: success and informational codes are zero or above, warnings and errors are
// negative.
bool ok(NTSTATUS status)
{
    return status >= 0;
}

// An algorithm provider, closed when it goes.
class Provider
{
public:
    // The constructor has no way to report a failure, so a failed open leaves a null handle.
    // Callers test get() before use, and the destructor then has nothing to close.
    Provider(LPCWSTR algorithm, ULONG flags)
    {
        if (!ok(::BCryptOpenAlgorithmProvider(&m_handle, algorithm, nullptr, flags)))
            m_handle = nullptr;
    }
    ~Provider()
    {
        if (m_handle)
            ::BCryptCloseAlgorithmProvider(m_handle, 0);
    }
    Provider(const Provider &) = delete;
    Provider &operator=(const Provider &) = delete;
    BCRYPT_ALG_HANDLE get() const { return m_handle; }

private:
    BCRYPT_ALG_HANDLE m_handle = nullptr;
};

// Owns one key handle. put() passes the address to the call that creates the key; calling it again
// on a filled object would overwrite the handle without destroying the first key.
class Key
{
public:
    ~Key()
    {
        if (m_handle)
            ::BCryptDestroyKey(m_handle);
    }
    BCRYPT_KEY_HANDLE *put() { return &m_handle; }
    BCRYPT_KEY_HANDLE get() const { return m_handle; }

private:
    BCRYPT_KEY_HANDLE m_handle = nullptr;
};

} // namespace

// The size is checked before the cast because ULONG has 32 bits: 4294967296 would become 0, and
// the call would succeed without filling anything.
bool random_bytes(unsigned char *out, std::size_t size)
{
    return size <= ULONG_MAX &&
           ok(::BCryptGenRandom(nullptr, out, ULONG(size), BCRYPT_USE_SYSTEM_PREFERRED_RNG));
}

bool pbkdf2_sha256(const unsigned char *password, std::size_t passwordSize, const unsigned char *salt,
                   std::size_t saltSize, unsigned iterations, unsigned char *out, std::size_t outSize)
{
    if (saltSize == 0 || iterations < 1 || passwordSize > ULONG_MAX || saltSize > ULONG_MAX ||
        outSize > ULONG_MAX)
        return false;
    // The HMAC flag opens SHA-256 as a keyed function, which the PBKDF2 call needs for its rounds.
    Provider hmac(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!hmac.get())
        return false;
    // An empty password is an HMAC key of no bytes; the call wants a buffer all the same.
    unsigned char none = 0;
    return ok(::BCryptDeriveKeyPBKDF2(hmac.get(), passwordSize ? const_cast<PUCHAR>(password) : &none,
                                      ULONG(passwordSize), const_cast<PUCHAR>(salt), ULONG(saltSize),
                                      iterations, out, ULONG(outSize), 0));
}

bool aes256_cbc(Direction direction, const unsigned char *key, const unsigned char *iv,
                const unsigned char *in, std::size_t size, unsigned char *out)
{
    if (size == 0 || size % kAesBlockBytes != 0 || size > ULONG_MAX)
        return false;
    Provider aes(BCRYPT_AES_ALGORITHM, 0);
    // Declared after the provider, so it is destroyed first: the key goes while its provider is
    // still open.
    Key handle;
    // The call moves the chaining value on in the IV buffer: a copy of our own.
    unsigned char chain[kAesBlockBytes];
    for (std::size_t i = 0; i < kAesBlockBytes; ++i)
        chain[i] = iv[i];
    ULONG done = 0;
    // The steps stop at the first failure. The chaining mode is set on the provider before the key
    // is made, because the key takes over the mode it finds there. The flags of 0 mean no padding,
    // so 32 bytes in give 32 bytes out, and `done` must equal `size`.
    const bool good =
        aes.get() &&
        ok(::BCryptSetProperty(aes.get(), BCRYPT_CHAINING_MODE,
                               reinterpret_cast<PUCHAR>(const_cast<wchar_t *>(BCRYPT_CHAIN_MODE_CBC)),
                               sizeof(BCRYPT_CHAIN_MODE_CBC), 0)) &&
        ok(::BCryptGenerateSymmetricKey(aes.get(), handle.put(), nullptr, 0, const_cast<PUCHAR>(key),
                                        ULONG(kAesKeyBytes), 0)) &&
        ok(direction == Direction::Encrypt
               ? ::BCryptEncrypt(handle.get(), const_cast<PUCHAR>(in), ULONG(size), nullptr, chain,
                                 sizeof chain, out, ULONG(size), &done, 0)
               : ::BCryptDecrypt(handle.get(), const_cast<PUCHAR>(in), ULONG(size), nullptr, chain,
                                 sizeof chain, out, ULONG(size), &done, 0)) &&
        done == size;
    // Reached after success and failure alike, because the steps above yield a flag instead of
    // returning early.
    cleanse(chain, sizeof chain);
    return good;
}

void cleanse(void *data, std::size_t size)
{
    if (size > 0)
        ::SecureZeroMemory(data, size);
}

} // namespace lockcrypto
