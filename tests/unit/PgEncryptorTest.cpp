// The field encryptor: round trips, the documented byte layout, damaged values.
#include "dataset/PgEncryptor.hpp"
#include "crypto/OpenSsl.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/sha.h>
#include <thread>
#include <vector>

using namespace ostrolen;

namespace {

// The password shared by every test here; the layout test hashes it on its own to rebuild the key.
const std::string Password = "qe7tuvvo";

// Returns the message of the EFieldEncryptionError that decryption raises, or "no error" if the
// value decrypts; any other exception passes through. The field defaults to PASSWORD, which the
// expected messages name.
std::string ErrorOf(const TPgEncryptor& e, const TBytes& v, const std::string& field = "PASSWORD") {
    try {
        (void)e.DecryptValue(v, field);
    } catch (const EFieldEncryptionError& x) {
        return x.what();
    }
    return "no error";
}

} // namespace

// Each value is encrypted twice: the two cipher texts must differ, since each gets a new IV, yet
// both must decrypt. Size example: "velmoran" gives 20 + 8 = 28 bytes, padded to 32, plus 24, so
// 56; the empty string gives 20, padded to 24, plus 24, so 48.
TEST(PgEncryptor, RoundTripsAndFreshIv) {
    TPgEncryptor e(Password);
    for (const std::string& plain :
         {std::string(), std::string("velmoran"), std::string("heslo s diakritikou: ř ž ů"),
          std::string(1000, 'x'), std::string("\0a\0", 3)}) {
        const TBytes a = e.EncryptValue(plain), b = e.EncryptValue(plain);
        EXPECT_NE(a, b) << "same cipher text twice";
        EXPECT_EQ(e.DecryptValue(a, "F"), plain);
        EXPECT_EQ(e.DecryptValue(b, "F"), plain);
        // 16 tag + 8 IV + hash and text padded to whole 8-byte blocks (always some padding).
        EXPECT_EQ(a.size(), 24 + (20 + plain.size()) / 8 * 8 + 8);
    }
}

TEST(PgEncryptor, LayoutDecryptsWithPlainBlowfish) {
    TPgEncryptor e(Password);
    const std::string plain = "brunifeld";
    const TBytes v = e.EncryptValue(plain);
    // Every value must start with these same 16 bytes, whatever the text.
    const TBytes tag = {0x6F, 0x1C, 0x9A, 0x52, 0x3E, 0x4B, 0x4D, 0x8A,
                        0x9B, 0x27, 0xC5, 0xD0, 0xE8, 0xA1, 0xF3, 0x42};
    ASSERT_EQ(TBytes(v.begin(), v.begin() + 16), tag);

    // Independent decryption: key = SHA-1(password), IV at 16, Blowfish-CBC from 24.
    unsigned char key[20];
    SHA1(reinterpret_cast<const unsigned char*>(Password.data()), Password.size(), key);
    // A library context of the test's own, so the check does not lean on the encryptor's.
    const openssl::LibCtxPtr ctx(OSSL_LIB_CTX_new());
    // OpenSSL 3 keeps Blowfish in the legacy provider, so this context needs it; the default
    // provider is loaded as well.
    const openssl::ProviderPtr legacy(OSSL_PROVIDER_load(ctx.get(), "legacy"));
    const openssl::ProviderPtr def(OSSL_PROVIDER_load(ctx.get(), "default"));
    const openssl::CipherPtr bf(EVP_CIPHER_fetch(ctx.get(), "BF-CBC", nullptr));
    ASSERT_NE(bf, nullptr);
    const openssl::CipherCtxPtr c(EVP_CIPHER_CTX_new());
    // The cipher is set up without a key first, so that the key length can be set to 20, the size
    // of a SHA-1 digest. Blowfish's default length is 16, so giving the key at once would use only
    // its first 16 bytes.
    ASSERT_TRUE(EVP_DecryptInit_ex2(c.get(), bf.get(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(EVP_CIPHER_CTX_set_key_length(c.get(), 20));
    ASSERT_TRUE(EVP_DecryptInit_ex2(c.get(), nullptr, key, v.data() + 16, nullptr));
    std::vector<unsigned char> out(v.size());
    int n1 = 0, n2 = 0;
    // Decrypts everything after the tag and the IV. The final call strips the block padding and
    // fails if that padding is wrong.
    ASSERT_TRUE(EVP_DecryptUpdate(c.get(), out.data(), &n1, v.data() + 24, static_cast<int>(v.size() - 24)));
    ASSERT_TRUE(EVP_DecryptFinal_ex(c.get(), out.data() + n1, &n2));
    out.resize(static_cast<std::size_t>(n1 + n2));

    // The decrypted data is the SHA-1 of the text (20 bytes) followed by the text itself.
    ASSERT_EQ(out.size(), 20 + plain.size());
    unsigned char hash[20];
    SHA1(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), hash);
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 20),
              std::vector<unsigned char>(hash, hash + 20));
    EXPECT_EQ(std::string(out.begin() + 20, out.end()), plain);
}

TEST(PgEncryptor, DamagedValuesFailNamingTheField) {
    TPgEncryptor e(Password);
    const TBytes good = e.EncryptValue("tajne heslo");
    // Copies the good value with the lowest bit of one byte flipped.
    auto flipped = [&](std::size_t at) {
        TBytes v = good;
        v[at] ^= 0x01;
        return v;
    };
    struct Case {
        const char* what;
        TBytes value;
        const char* message;
    } cases[] = {
        {"tag", flipped(3), "Field 'PASSWORD': the value is not an encrypted value (no data header)"},
        {"IV", flipped(18),
         "Field 'PASSWORD': the encrypted value has an invalid hash (damaged or another key)"},
        {"first block", flipped(25),
         "Field 'PASSWORD': the encrypted value has an invalid hash (damaged or another key)"},
        {"last block", flipped(good.size() - 9),
         "Field 'PASSWORD': the encrypted value has an invalid hash (damaged or another key)"},
        {"padding", flipped(good.size() - 1),
         "Field 'PASSWORD': the encrypted value has an invalid hash (damaged or another key)"},
        {"cut", TBytes(good.begin(), good.end() - 3),
         "Field 'PASSWORD': the encrypted value is damaged (wrong length)"},
        {"header only", TBytes(good.begin(), good.begin() + 24),
         "Field 'PASSWORD': the encrypted value is damaged (wrong length)"},
        {"plain text", TBytes{'a', 'b'},
         "Field 'PASSWORD': the value is not an encrypted value (no data header)"},
    };
    // Only damage to the tag reports a missing header. A bit flipped in the IV, a block or the
    // padding reports a bad hash. A length that is not tag and IV plus whole blocks, including no
    // blocks at all, reports a wrong length.
    for (const auto& c : cases)
        EXPECT_EQ(ErrorOf(e, c.value), c.message) << c.what;

    // The same value under another password fails its hash check, and the message names the field
    // it was given.
    TPgEncryptor other("jine heslo");
    EXPECT_EQ(ErrorOf(other, good, "USERNAME"),
              "Field 'USERNAME': the encrypted value has an invalid hash (damaged or another key)");
    // An encryptor made without a password refuses to encrypt.
    TPgEncryptor none;
    EXPECT_THROW(none.EncryptValue("x"), EFieldEncryptionError);
}

// The key follows the password it was last given, also once a value was encrypted with the one
// before, and from several threads that use the encryptor for the first time at once.
TEST(PgEncryptor, KeyFollowsTheLastPasswordAndIsSharedByThreads) {
    TPgEncryptor e(Password);
    const TBytes first = e.EncryptValue("tajne");
    // After the password changes, the value made under the old one no longer decrypts.
    e.SetPassword("jine heslo");
    EXPECT_EQ(ErrorOf(e, first),
              "Field 'PASSWORD': the encrypted value has an invalid hash (damaged or another key)");
    EXPECT_EQ(TPgEncryptor("jine heslo").DecryptValue(e.EncryptValue("x"), "F"), "x");
    e.SetPassword("");
    EXPECT_FALSE(e.HasPassword());
    EXPECT_THROW(e.EncryptValue("x"), EFieldEncryptionError);

    // This encryptor has not been used before, so the four threads all make their first use of it
    // at the same time.
    TPgEncryptor fresh(Password);
    std::vector<std::string> got(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i)
        threads.emplace_back([&, i] { got[i] = fresh.DecryptValue(first, "F"); });
    for (auto& t : threads)
        t.join();
    for (const auto& g : got)
        EXPECT_EQ(g, "tajne");
}
