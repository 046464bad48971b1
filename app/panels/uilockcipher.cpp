/*
 * Wraps the raw-buffer calls of lockcrypto in QByteArray functions and takes the digests of the
 * two fixed texts from Qt. There are two paths: pbkdf2 hashes a password with a salt, which
 * random_bytes can supply, for equal_constant_time to compare; decrypt_stored derives key and IV
 * through cipher_key and cipher_iv, decrypts, then strips the padding. Working buffers that hold
 * password bytes are wiped before these functions return.
 */
#include "app/panels/uilockcipher.h"

#include "app/panels/lockcrypto/lockcrypto.h"

#include <QCryptographicHash>

namespace uilock
{

namespace
{

const unsigned char *bytes(const QByteArray &b)
{
    return reinterpret_cast<const unsigned char *>(b.constData());
}

unsigned char *bytes(QByteArray *b)
{
    return reinterpret_cast<unsigned char *>(b->data());
}

void cleanse(QByteArray *b)
{
    lockcrypto::cleanse(b->data(), std::size_t(b->size()));
}

} // namespace

CipherTexts CipherTexts::builtin()
{
    return {QStringLiteral("mptool station lock: cipher key"),
            QStringLiteral("mptool station lock: start vector")};
}

QByteArray random_bytes(int bytes)
{
    QByteArray out(bytes > 0 ? bytes : 0, '\0');
    // The parameter hides the helper of the same name, hence the qualified uilock::bytes.
    if (bytes <= 0 || !lockcrypto::random_bytes(uilock::bytes(&out), std::size_t(bytes)))
        return {};
    return out;
}

QByteArray pbkdf2(const QString &password, const QByteArray &salt, int iterations)
{
    if (salt.isEmpty() || iterations < 1)
        return {};
    QByteArray pass = password.toUtf8();
    QByteArray out(kHashBytes, '\0');
    const bool ok = lockcrypto::pbkdf2_sha256(bytes(pass), std::size_t(pass.size()), bytes(salt),
                                              std::size_t(salt.size()), unsigned(iterations), bytes(&out),
                                              std::size_t(out.size()));
    cleanse(&pass);
    return ok ? out : QByteArray();
}

QByteArray cipher_key(const CipherTexts &texts)
{
    return QCryptographicHash::hash(texts.key.toUtf8(), QCryptographicHash::Sha256);
}

QByteArray cipher_iv(const CipherTexts &texts)
{
    return QCryptographicHash::hash(texts.iv.toUtf8(), QCryptographicHash::Md5);
}

bool decrypt_stored(const QByteArray &hexText, const CipherTexts &texts, QByteArray *plain)
{
    const QByteArray data = QByteArray::fromHex(hexText);
    // fromHex skips characters that are not hex digits, so the length is checked on the decoded
    // bytes: 32 digits give 16 bytes, one block.
    if (data.isEmpty() || data.size() % int(lockcrypto::kAesBlockBytes) != 0)
        return false;
    QByteArray out(data.size(), '\0');
    if (!lockcrypto::aes256_cbc(lockcrypto::Direction::Decrypt, bytes(cipher_key(texts)),
                                bytes(cipher_iv(texts)), bytes(data), std::size_t(data.size()),
                                bytes(&out))) {
        cleanse(&out);
        return false;
    }
    // ISO/IEC 7816-4: trailing zero bytes up to a last 0x80, which goes too.
    int end = out.size();
    // For "abc", 0x80 and twelve zero bytes, end falls from 16 to 4; dropping the 0x80 makes it 3,
    // which leaves "abc".
    while (end > 0 && out.at(end - 1) == '\0')
        --end;
    if (end == 0 || static_cast<unsigned char>(out.at(end - 1)) != 0x80) {
        cleanse(&out);
        return false;
    }
    --end;
    const int nul = out.indexOf('\0');
    *plain = out.left(nul >= 0 && nul < end ? nul : end);
    cleanse(&out);
    return true;
}

bool equal_constant_time(const QByteArray &a, const QByteArray &b)
{
    // The size test comes first because the comparison reads a.size() bytes from both buffers.
    return a.size() == b.size() &&
           lockcrypto::equal_constant_time(a.constData(), b.constData(), std::size_t(a.size()));
}

} // namespace uilock
