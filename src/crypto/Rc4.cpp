/*
 * Implements RC4 stream encryption whose key is the MD5 digest of a key text's UTF-16LE bytes,
 * with RC4 fetched from the legacy library context. Prepare derives the key and builds a fresh
 * cipher context held behind the pimpl. Encrypt then runs that same context over successive
 * buffers in place, so the keystream continues across calls until Prepare or Release resets it.
 * Each failing step throws ECryptException with one shared message and the name of the step.
 */
#include "crypto/Rc4.hpp"

#include "crypto/CryptLib.hpp"
#include "crypto/OpenSsl.hpp"
#include "platform/Utf8.hpp"

#include <cerrno>
#include <climits>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace ostrolen {

namespace {
const char* kErr = "Chyba při šifrování dat";

} // namespace

struct TRc4Stream::Impl {
    openssl::CipherCtxPtr ctx;
};

TRc4Stream::TRc4Stream() : FImpl(std::make_unique<Impl>()) {}
TRc4Stream::~TRc4Stream() = default;

std::string Utf16LeBytes(const std::string& aUtf8) {
    std::string out;
    for (char32_t c : utf8::Decode(aUtf8)) {
        auto put = [&](unsigned u) {
            out += static_cast<char>(u & 0xFF);
            out += static_cast<char>((u >> 8) & 0xFF);
        };
        // Code points above U+FFFF become surrogate pairs; e.g. U+1F600 gives v = 0xF600, high
        // unit 0xD83D, low unit 0xDE00, each written low byte first.
        if (c >= 0x10000) {
            unsigned v = static_cast<unsigned>(c) - 0x10000;
            put(0xD800 + (v >> 10));
            put(0xDC00 + (v & 0x3FF));
        } else {
            put(static_cast<unsigned>(c));
        }
    }
    return out;
}

std::string Md5(const std::string& aData) {
    // Fetched with a null library context, that is, from the calling thread's current default
    // context.
    openssl::MdPtr md(EVP_MD_fetch(nullptr, "MD5", nullptr));
    if (!md) throw ECryptException(kErr, "CryptCreateHash");
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_Digest(aData.data(), aData.size(), digest, &len, md.get(), nullptr) != 1)
        throw ECryptException(kErr, "CryptHashData");
    return std::string(reinterpret_cast<char*>(digest), len);
}

void TRc4Stream::Prepare(const std::string& aKeyText) {
    // Any earlier keystream is dropped first, so a throw below leaves the object unprepared rather
    // than still keyed with the old key.
    Release();
    OSSL_LIB_CTX* legacy = openssl::Legacy().Ctx;
    if (!legacy) throw ECryptException(kErr, "CryptAcquireContext");
    std::string key = Md5(Utf16LeBytes(aKeyText));
    openssl::CipherPtr rc4(EVP_CIPHER_fetch(legacy, "RC4", nullptr));
    if (!rc4) throw ECryptException(kErr, "CryptDeriveKey");
    openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw ECryptException(kErr, "CryptDeriveKey");
    // RC4 is selected without a key, its key length is set to the digest size (16 bytes), and only
    // then is the key supplied, because the variable length must be set before the key is given.
    if (EVP_EncryptInit_ex2(ctx.get(), rc4.get(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) != 1 ||
        EVP_EncryptInit_ex2(ctx.get(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), nullptr,
                            nullptr) != 1)
        throw ECryptException(kErr, "CryptDeriveKey");
    // Stored only after every step has succeeded.
    FImpl->ctx = std::move(ctx);
}

size_t TRc4Stream::Encrypt(unsigned char* aBuffer, size_t aBlockSize, bool /*aFinal*/) {
    // RC4 has no padding: the final block is encrypted like any other.
    if (!FImpl->ctx) {
        // No key: reported like any failed call, with the code of an invalid handle.
        ERR_clear_error();
        errno = EBADF;
        throw ECryptException(kErr, "CryptEncrypt");
    }
    size_t done = 0;
    while (done < aBlockSize) {
        // The buffer is split so each update length fits in an int. RC4 output is exactly as long
        // as its input, so done advances by chunk.
        int chunk = static_cast<int>(std::min<size_t>(aBlockSize - done, INT_MAX / 2));
        int outl = 0;
        if (EVP_EncryptUpdate(FImpl->ctx.get(), aBuffer + done, &outl, aBuffer + done, chunk) != 1)
            throw ECryptException(kErr, "CryptEncrypt");
        done += static_cast<size_t>(chunk);
    }
    return aBlockSize;
}

void TRc4Stream::Release() {
    FImpl->ctx.reset();
}
bool TRc4Stream::Prepared() const {
    return static_cast<bool>(FImpl->ctx);
}

} // namespace ostrolen
