// The secrets of the UI lock, from the system's cryptographic library
// (app/panels/lockcrypto).
//
// Current form: a salted PBKDF2-HMAC-SHA-256 hash of the password (UTF-8),
// checked in constant time. Earlier form, still read: the password (local
// 8-bit encoding) encrypted with AES-256-CBC and ISO/IEC 7816-4 padding, the
// key the SHA-256 digest of one fixed text, the IV the MD5 digest of another.
#pragma once

#include <QByteArray>
#include <QString>

namespace uilock
{

// The two fixed texts from which the earlier form's key and IV come.
struct CipherTexts {
    QString key;
    QString iv;
    static CipherTexts builtin();
};

constexpr int kSaltBytes = 16;
constexpr int kHashBytes = 32;
constexpr int kDefaultIterations = 600000;

// `bytes` random bytes from the system's generator; empty on failure.
QByteArray random_bytes(int bytes);

// PBKDF2-HMAC-SHA-256 of the password; empty for a salt that is empty or
// iterations below 1.
QByteArray pbkdf2(const QString &password, const QByteArray &salt, int iterations);

// The earlier form's key (32 bytes) and IV (16 bytes) from the texts.
QByteArray cipher_key(const CipherTexts &texts);
QByteArray cipher_iv(const CipherTexts &texts);

// Decrypts the earlier form (lower-case hex text); the plain bytes up to the
// first NUL. False when the text is no whole number of cipher blocks or the
// padding is not ISO/IEC 7816-4.
bool decrypt_stored(const QByteArray &hexText, const CipherTexts &texts, QByteArray *plain);

// Equal length and content, in time that does not depend on the content.
bool equal_constant_time(const QByteArray &a, const QByteArray &b);

} // namespace uilock
