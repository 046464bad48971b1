// Published vectors, checked by the Linux build (libcrypto) and the Windows
// build (CNG) alike: the same bytes on both is what lets a lock file move
// between the systems.
#include "app/panels/lockcrypto/lockcrypto.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using Bytes = std::vector<unsigned char>;

// Takes two digits at a time, so "603d" gives 0x60, 0x3d. An odd last digit is dropped, and a pair
// that does not start with a hex digit makes std::stoi throw.
Bytes hex(const std::string &text)
{
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Copies by length, so zero bytes inside the string are kept and no terminator is added.
Bytes text(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

TEST(LockCrypto, Pbkdf2Sha256MatchesPublishedVectors)
{
    // The length of the expected text also sets how much output is asked for: 128 digits mean 64
    // bytes, which is two SHA-256 blocks, and 64 digits mean 32 bytes, a single block. The binary
    // salt starts with a zero byte, so its std::string needs the explicit length 16; built from
    // the literal alone it would be empty.
    const struct {
        const char *name;
        std::string password, salt;
        unsigned iterations;
        std::string expected;
    } cases[] = {
        // RFC 7914, section 11.
        {"one round", "passwd", "salt", 1,
         "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
         "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"},
        {"many rounds", "Password", "NaCl", 80000,
         "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"
         "a1d425a1225833549adb841b51c9b3176a272bdebba1d078478f62b397f33c8d"},
        // A UTF-8 password with a binary salt, as the lock stores it.
        {"utf-8 password", "Z\xc3\xbcrich line 7",
         std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb"
                     "\xcc\xdd\xee\xff",
                     16),
         1000, "edc670394092025308a63abd5832012bbceffd5829b1e4933c3b50d8009851d4"},
    };
    for (const auto &c : cases) {
        const Bytes password = text(c.password), salt = text(c.salt), expected = hex(c.expected);
        Bytes out(expected.size(), 0);
        ASSERT_TRUE(lockcrypto::pbkdf2_sha256(password.data(), password.size(), salt.data(), salt.size(),
                                              c.iterations, out.data(), out.size()))
            << c.name;
        EXPECT_EQ(out, expected) << c.name;
    }
    // An empty salt and a count of zero iterations must each be refused. The other arguments are
    // valid in both calls, so the refusal can only come from the one under test.
    Bytes out(32, 0);
    const Bytes salt = text("salt");
    EXPECT_FALSE(
        lockcrypto::pbkdf2_sha256(salt.data(), salt.size(), salt.data(), 0, 1, out.data(), out.size()));
    EXPECT_FALSE(lockcrypto::pbkdf2_sha256(salt.data(), salt.size(), salt.data(), salt.size(), 0, out.data(),
                                           out.size()));
}

// NIST SP 800-38A, F.2.5 and F.2.6 (CBC-AES256), both directions, and a
// single block of it.
TEST(LockCrypto, Aes256CbcMatchesPublishedVector)
{
    const Bytes key = hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
    const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                            "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const Bytes cipher = hex("f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
                             "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b");
    // The table refers to the vectors above instead of copying them, so they must outlive it. The
    // size stands apart from the input so that the last case can pass just the first 16 of the 64
    // bytes: in CBC the first plain block depends only on the key, the IV and the first cipher
    // block, so it must equal the start of the full plain text.
    const struct {
        const char *name;
        lockcrypto::Direction direction;
        const Bytes &in, &out;
        std::size_t size;
    } cases[] = {{"encrypt", lockcrypto::Direction::Encrypt, plain, cipher, plain.size()},
                 {"decrypt", lockcrypto::Direction::Decrypt, cipher, plain, cipher.size()},
                 {"one block", lockcrypto::Direction::Decrypt, cipher, plain, 16}};
    for (const auto &c : cases) {
        // The output is exactly as long as the input, since the vectors carry no padding.
        Bytes out(c.size, 0);
        ASSERT_TRUE(
            lockcrypto::aes256_cbc(c.direction, key.data(), iv.data(), c.in.data(), c.size, out.data()))
            << c.name;
        EXPECT_EQ(out, Bytes(c.out.begin(), c.out.begin() + std::ptrdiff_t(c.size))) << c.name;
    }
    // CBC without padding works on whole 16-byte blocks, so one byte less and one byte more are
    // refused, and so is an empty input. The buffers hold 64 bytes, more than any of these sizes.
    Bytes out(plain.size(), 0);
    for (std::size_t size : {std::size_t(0), std::size_t(15), std::size_t(17)})
        EXPECT_FALSE(lockcrypto::aes256_cbc(lockcrypto::Direction::Decrypt, key.data(), iv.data(),
                                            cipher.data(), size, out.data()))
            << size;
    // The caller's IV is left as it was (the chaining value moves in a copy).
    EXPECT_EQ(iv, hex("000102030405060708090a0b0c0d0e0f"));
}

// The comparison with zeros catches a call that reports success without filling the buffer, and
// the one between a and b catches output that repeats. For truly random bytes either would fail by
// chance once in 2^256 runs.
TEST(LockCrypto, RandomBytesAreFreshEachTime)
{
    Bytes a(32, 0), b(32, 0);
    ASSERT_TRUE(lockcrypto::random_bytes(a.data(), a.size()));
    ASSERT_TRUE(lockcrypto::random_bytes(b.data(), b.size()));
    EXPECT_NE(a, Bytes(32, 0));
    EXPECT_NE(a, b);
}

TEST(LockCrypto, CleanseZeroesAndCompareSeesEveryByte)
{
    Bytes secret = text("a secret of some length");
    lockcrypto::cleanse(secret.data(), secret.size());
    EXPECT_EQ(secret, Bytes(secret.size(), 0));

    const Bytes a(32, 0x5a);
    // One bit differs at the first, a middle or the last byte (0x5a becomes 0x5b), so a comparison
    // that skipped either end would be noticed. Only the answer is checked here, not the time it
    // takes.
    for (std::size_t at : {std::size_t(0), std::size_t(16), std::size_t(31)}) {
        Bytes b = a;
        b[at] ^= 0x01;
        EXPECT_FALSE(lockcrypto::equal_constant_time(a.data(), b.data(), a.size())) << at;
    }
    // Comparing with a copy puts equal bytes at another address, so the contents have to match,
    // not the pointers.
    EXPECT_TRUE(lockcrypto::equal_constant_time(a.data(), Bytes(a).data(), a.size()));
}

} // namespace
