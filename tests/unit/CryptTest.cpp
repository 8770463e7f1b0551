/*
 * Tests the crypto helpers: the text and error code of ECryptException, line breaking in ToBase64,
 * the RC4 stream keyed from the MD5 of a UTF-16LE password, and AES-CBC file encryption with
 * PKCS#7 padding. The exception tests set errno or queue an OpenSSL error just before
 * construction, because the exception reads that failure state when it is built. The RC4 tests
 * split one buffer into blocks of many sizes and compare the result with a single pass. The AES
 * tests write real files in a temporary directory made for each process.
 */
#include "crypto/CryptLib.hpp"
#include "crypto/FileCrypt.hpp"
#include "crypto/Rc4.hpp"

#include "support/TestSupport.hpp"
#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evperr.h>
#include <sstream>

using namespace ostrolen;
namespace fs = std::filesystem;
using ostrolen::test::Slurp;

namespace {

TEST(ECryptException, MessageCarriesTheFunctionTheSystemTextAndTheCode) {
    struct Case {
        uint32_t code;
        std::string tail;
    };
    const std::string head = "Chyba při šifrování dat\r\n\nVolání funkce CryptEncrypt skončilo s chybou ";
    // A code that has system text shows that text with the code in parentheses. A code without
    // system text shows the code alone: 9999 in decimal, and 0x80090016 and 0xFFFFFFFF as
    // upper-case hex digits with no prefix.
    for (const Case& c : {Case{5, "Input/output error (5)"}, Case{2, "No such file or directory (2)"},
                          // no system text: the code alone, without parentheses
                          Case{9999, "9999"}, Case{0x80090016, "80090016"}, Case{0xFFFFFFFF, "FFFFFFFF"}}) {
        EXPECT_EQ(ECryptException::FormatMessage("Chyba při šifrování dat", "CryptEncrypt", c.code),
                  head + c.tail);
    }
}

TEST(ECryptException, TakesTheErrorOfTheFailedCall) {
    // The queue is cleared first because a pending OpenSSL error takes precedence over errno, as
    // the second half of this test shows.
    ERR_clear_error();
    errno = EACCES;
    ECryptException e("Chyba", "CryptAcquireContext");
    EXPECT_EQ(e.Error(), static_cast<uint32_t>(EACCES));
    EXPECT_EQ(e.Function(), "CryptAcquireContext");
    EXPECT_EQ(std::string(e.what()),
              "Chyba\r\n\nVolání funkce CryptAcquireContext skončilo s chybou Permission denied (13)");

    // An OpenSSL failure wins over errno and names its library and reason.
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    // errno is still EACCES here, but the queued EVP error is taken. The error is also popped,
    // which the check on the queue below confirms.
    ECryptException o("Chyba", "CryptCreateHash");
    EXPECT_EQ(ERR_GET_REASON(o.Error()), EVP_R_UNSUPPORTED_ALGORITHM);
    std::string m = o.what();
    EXPECT_NE(m.find("skončilo s chybou digital envelope routines: unsupported algorithm ("),
              std::string::npos)
        << m;
    EXPECT_EQ(ERR_peek_error(), 0u) << "the queue is left empty";

    // The explicit-code form: message, an empty line, the system text.
    ECryptException x("Chyba", "X", 2);
    // With an explicit code there is no line naming the function and no number in parentheses.
    EXPECT_EQ(std::string(x.what()), "Chyba\r\n\nNo such file or directory");
}

TEST(ToBase64, BreaksLinesAt64CharactersWithCrLf) {
    std::string d3 = "abc";
    // Three bytes make one four-character group. Every line, the last one included, ends with
    // CRLF.
    EXPECT_EQ(ToBase64(d3.data(), 3), "YWJj\r\n");
    std::string d48(48, '\xff');
    // 48 bytes give exactly 64 characters, which is one full line. 49 bytes spill one zero byte
    // onto a second line, padded as AA==. Zero bytes produce no line at all.
    std::string l48 = ToBase64(d48.data(), 48);
    EXPECT_EQ(l48, std::string(64, '/') + "\r\n");
    std::string d49(49, '\0');
    EXPECT_EQ(ToBase64(d49.data(), 49), std::string(64, 'A') + "\r\nAA==\r\n");
    EXPECT_EQ(ToBase64(d3.data(), 0), "");
    std::string d2 = "ab";
    EXPECT_EQ(ToBase64(d2.data(), 2), "YWI=\r\n");
}

TEST(Rc4, KeyIsTheMd5OfTheUtf16LeText) {
    // The source text is UTF-8. A and é and € each become one 16-bit unit, low byte first. A
    // character outside the basic plane becomes two surrogate units.
    EXPECT_EQ(Utf16LeBytes("Aé€"), std::string("A\0\xE9\0\xAC\x20", 6));
    EXPECT_EQ(Utf16LeBytes("\xF0\x9F\x98\x80"), std::string("\x3D\xD8\x00\xDE", 4)); // a surrogate pair
    EXPECT_EQ(Md5("abc"),
              std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
}

TEST(Rc4, OneKeystreamAcrossBlocksWhateverTheirSizes) {
    std::string plain(20000, '\0');
    for (size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<char>(i * 7 + 3);
    TRc4Stream whole;
    // Prepare takes text and derives the real key from it, so every pass that must match has to
    // prepare the same text.
    whole.Prepare("tajný klíč");
    std::string a = plain;
    whole.Encrypt(reinterpret_cast<unsigned char*>(a.data()), a.size(), true);
    EXPECT_NE(a, plain);
    for (size_t block : {1u, 4096u, 4095u, 4097u, 8192u}) {
        TRc4Stream s;
        s.Prepare("tajný klíč");
        std::string b = plain;
        for (size_t off = 0; off < b.size(); off += block) {
            size_t n = std::min(block, b.size() - off);
            // Encrypt works in place and returns the count it processed; the last argument marks
            // the final block. Splits of 1, 4095 or 4097 bytes must neither restart nor skip
            // keystream bytes, or they would differ from the single-call result.
            EXPECT_EQ(s.Encrypt(reinterpret_cast<unsigned char*>(b.data() + off), n, off + n == b.size()), n);
        }
        EXPECT_EQ(b, a) << "block " << block;
    }
    // Decryption is the same operation from a fresh keystream.
    TRc4Stream d;
    d.Prepare("tajný klíč");
    // The keystream is XORed into the data, so a second pass with the same key restores the plain
    // text.
    d.Encrypt(reinterpret_cast<unsigned char*>(a.data()), a.size(), true);
    EXPECT_EQ(a, plain);
    // Another key gives another stream.
    TRc4Stream other;
    // The two keys differ only in their accented letters, so the derivation must see the full
    // UTF-16 text.
    other.Prepare("tajny klic");
    std::string c = plain;
    other.Encrypt(reinterpret_cast<unsigned char*>(c.data()), c.size(), true);
    EXPECT_NE(c, a);
}

TEST(Rc4, EncryptingWithoutAKeyRaisesTheUsualCryptError) {
    TRc4Stream s;
    unsigned char b[4] = {1, 2, 3, 4};
    try {
        // With no key prepared, the failure is reported as the same ECryptException, naming
        // CryptEncrypt, that other encryption errors use.
        s.Encrypt(b, sizeof b, true);
        FAIL() << "no key prepared";
    } catch (const ECryptException& e) {
        EXPECT_EQ(e.Function(), "CryptEncrypt");
        EXPECT_EQ(
            std::string(e.what()).rfind("Chyba při šifrování dat\r\n\nVolání funkce CryptEncrypt skončilo "
                                        "s chybou ",
                                        0),
            0u)
            << e.what();
    }
}

TEST(Rc4, MatchesAnIndependentlyComputedStream) {
    // openssl enc -rc4 -K <MD5 of the UTF-16LE bytes of "klíč"> over the first header line.
    const unsigned char expected[] = {0x88, 0x68, 0x7e, 0xa8, 0x0d, 0xd6, 0xe5, 0xde, 0x5d, 0x62, 0xc5, 0xe7,
                                      0xf3, 0xae, 0x4d, 0x7f, 0x4b, 0x9b, 0xc3, 0x7e, 0x4e, 0x66, 0xa2};
    std::string text = "--\r\n-- BackupType = 3\r\n";
    // The expected bytes cover exactly this text, so a size mismatch is caught before the
    // comparison.
    ASSERT_EQ(text.size(), sizeof expected);
    TRc4Stream s;
    s.Prepare("klíč");
    s.Encrypt(reinterpret_cast<unsigned char*>(text.data()), text.size(), true);
    EXPECT_EQ(text, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
}

class AesFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps parallel test processes out of each other's directories. TearDown
        // deletes the directory with every file written into it.
        dir = fs::temp_directory_path() / ("ostrolen-aes-" + std::to_string(::getpid()));
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    // The hex values are fixed, so every run uses the same key material. Hex that is too short is
    // rejected, as the last test shows.
    TAesKey key = AesKeyFromHex("5C04B7857BA3577ED6CDA1FD519DDE3421B3C18538C6CD5B1394FCF31C874B18",
                                "E3BEAEAB6BECCC99F72596CE94B7FD55");
};

TEST_F(AesFile, PadsWithPkcs7AndRoundTrips) {
    for (size_t len : {0u, 1u, 15u, 16u, 17u, 1048576u, 1048577u}) {
        std::string data(len, 'q');
        for (size_t i = 0; i < len; ++i)
            data[i] = static_cast<char>((i * 31) ^ (i >> 8));
        std::ofstream(dir / "in", std::ios::binary) << data;
        AesCbcEncryptFile((dir / "in").string(), (dir / "enc").string(), key);
        // PKCS#7 always adds 1 to 16 bytes. For example, 0 becomes 16, 15 becomes 16, 16 becomes
        // 32 and 1048577 becomes 1048592.
        EXPECT_EQ(fs::file_size(dir / "enc"), (len / 16 + 1) * 16) << len;
        AesCbcDecryptFile((dir / "enc").string(), (dir / "dec").string(), key);
        EXPECT_EQ(Slurp(dir / "dec"), data) << len;
    }
}

TEST_F(AesFile, AWrongKeyOrADamagedFileRaises) {
    std::ofstream(dir / "in", std::ios::binary) << std::string(100, 'x');
    AesCbcEncryptFile((dir / "in").string(), (dir / "enc").string(), key);
    TAesKey other = key;
    // A key that differs in a single bit must make decryption raise, not write out garbage.
    other.key[0] ^= 1;
    EXPECT_THROW(AesCbcDecryptFile((dir / "enc").string(), (dir / "dec").string(), other), ECryptException);
    // 100 input bytes were encrypted to 112. Cutting the file to 100 leaves a length that is not a
    // whole number of 16-byte blocks.
    fs::resize_file(dir / "enc", 100);
    EXPECT_THROW(AesCbcDecryptFile((dir / "enc").string(), (dir / "dec").string(), key), ECryptException);
    // A missing input file raises the general Exception type. Hex that is too short raises
    // ECryptException.
    EXPECT_THROW(AesCbcEncryptFile((dir / "missing").string(), (dir / "x").string(), key), Exception);
    EXPECT_THROW(AesKeyFromHex("00", "11"), ECryptException);
}

} // namespace
