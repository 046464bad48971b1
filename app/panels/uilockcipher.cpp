#include "app/panels/uilockcipher.h"

#include <QCryptographicHash>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace uilock
{

CipherTexts CipherTexts::builtin()
{
    return {QStringLiteral("mptool station lock: cipher key"),
            QStringLiteral("mptool station lock: start vector")};
}

QByteArray random_bytes(int bytes)
{
    QByteArray out(bytes, '\0');
    if (bytes <= 0 || RAND_bytes(reinterpret_cast<unsigned char *>(out.data()), bytes) != 1)
        return {};
    return out;
}

QByteArray pbkdf2(const QString &password, const QByteArray &salt, int iterations)
{
    if (salt.isEmpty() || iterations < 1)
        return {};
    const QByteArray pass = password.toUtf8();
    QByteArray out(kHashBytes, '\0');
    const int ok = PKCS5_PBKDF2_HMAC(
        pass.constData(), pass.size(), reinterpret_cast<const unsigned char *>(salt.constData()), salt.size(),
        iterations, EVP_sha256(), out.size(), reinterpret_cast<unsigned char *>(out.data()));
    return ok == 1 ? out : QByteArray();
}

bool decrypt_stored(const QByteArray &hexText, const CipherTexts &texts, QByteArray *plain)
{
    const QByteArray data = QByteArray::fromHex(hexText);
    constexpr int kBlock = 16;
    if (data.isEmpty() || data.size() % kBlock != 0)
        return false;
    const QByteArray key = QCryptographicHash::hash(texts.key.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray iv = QCryptographicHash::hash(texts.iv.toUtf8(), QCryptographicHash::Md5);

    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        &EVP_CIPHER_CTX_free);
    QByteArray out(data.size() + kBlock, '\0');
    int n = 0, tail = 0;
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                           reinterpret_cast<const unsigned char *>(key.constData()),
                           reinterpret_cast<const unsigned char *>(iv.constData())) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
        EVP_DecryptUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char *>(data.constData()),
                          data.size()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), o + n, &tail) != 1) {
        OPENSSL_cleanse(out.data(), std::size_t(out.size()));
        return false;
    }
    out.truncate(n + tail);
    // ISO/IEC 7816-4: trailing zero bytes up to a last 0x80, which goes too.
    int end = out.size();
    while (end > 0 && out.at(end - 1) == '\0')
        --end;
    if (end == 0 || static_cast<unsigned char>(out.at(end - 1)) != 0x80) {
        OPENSSL_cleanse(out.data(), std::size_t(out.size()));
        return false;
    }
    --end;
    const int nul = out.indexOf('\0');
    *plain = out.left(nul >= 0 && nul < end ? nul : end);
    OPENSSL_cleanse(out.data(), std::size_t(out.size()));
    return true;
}

bool equal_constant_time(const QByteArray &a, const QByteArray &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.constData(), b.constData(), std::size_t(a.size())) == 0;
}

} // namespace uilock
