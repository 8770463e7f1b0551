/*
 * Stores a text value encrypted as the fixed tag, a random 8-byte IV and Blowfish-CBC cipher text
 * of the plain text's SHA-1 hash followed by the plain text, and reverses this on reading. Crypto
 * fetches Blowfish and SHA-1 once from the legacy library context. RunCipher wraps one OpenSSL
 * cipher run. Key derives the key from the password only when a value is first encrypted or
 * decrypted, and SetPassword discards it again. Decryption checks the tag, the length, the padding
 * and the embedded hash in turn, and each failure raises an error that names the field.
 */
#include "dataset/PgEncryptor.hpp"

#include "crypto/OpenSsl.hpp"

#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace ostrolen {

namespace {

// DecryptValue rejects any stored value whose first 16 bytes differ from these.
constexpr std::uint8_t Tag[16] = {0x6F, 0x1C, 0x9A, 0x52, 0x3E, 0x4B, 0x4D, 0x8A,
                                  0x9B, 0x27, 0xC5, 0xD0, 0xE8, 0xA1, 0xF3, 0x42};
// Eight bytes, Blowfish's block size, as CBC requires of the IV.
constexpr std::size_t IvSize = 8;
constexpr std::size_t HashSize = 20;
// 16 + 8 = 24: the offset at which the cipher text starts.
constexpr std::size_t HeaderSize = sizeof(Tag) + IvSize;

using openssl::WithPendingError;

// Blowfish and SHA-1 from the process's legacy library context.
class Crypto {
public:
    // The function-local static is built on the first call, and C++ makes that initialisation
    // thread-safe. If the constructor throws, the next call tries again.
    static const Crypto& Get() {
        static const Crypto instance;
        return instance;
    }
    OSSL_LIB_CTX* Ctx() const { return ctx_; }
    const EVP_CIPHER* Blowfish() const { return bf_.get(); }
    const EVP_MD* Sha1() const { return sha1_.get(); }

private:
    Crypto() {
        const openssl::LegacyContext& legacy = openssl::Legacy();
        if (!legacy.Ctx) throw EFieldEncryptionError(legacy.Failure);
        ctx_ = legacy.Ctx;
        // Fetched from ctx_ rather than the default context, so the legacy provider loaded there
        // supplies Blowfish.
        bf_.reset(EVP_CIPHER_fetch(ctx_, "BF-CBC", nullptr));
        if (!bf_) throw EFieldEncryptionError(WithPendingError("Blowfish is not available"));
        sha1_.reset(EVP_MD_fetch(ctx_, "SHA1", nullptr));
        if (!sha1_) throw EFieldEncryptionError(WithPendingError("SHA-1 is not available"));
    }
    OSSL_LIB_CTX* ctx_ = nullptr;
    openssl::CipherPtr bf_;
    openssl::MdPtr sha1_;
};

// Digests into a fresh 20-byte buffer and throws unless OpenSSL reports exactly HashSize bytes
// written.
TBytes Sha1(const void* data, std::size_t len) {
    TBytes out(HashSize);
    unsigned int n = 0;
    if (!EVP_Digest(data, len, out.data(), &n, Crypto::Get().Sha1(), nullptr) || n != HashSize)
        throw EFieldEncryptionError(WithPendingError("SHA-1 failed"));
    return out;
}

// Runs Blowfish-CBC over in; false when decryption finds bad padding.
bool RunCipher(bool encrypt, const TBytes& key, const std::uint8_t* iv, const std::uint8_t* in,
               std::size_t len, TBytes& out) {
    // Creates a new context for each call, so concurrent callers share nothing but the fetched
    // algorithms.
    openssl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) throw EFieldEncryptionError(WithPendingError("Cannot create a cipher context"));
    const int keyLen = static_cast<int>(key.size());
    OSSL_PARAM params[] = {OSSL_PARAM_construct_end()};
    // Initialised twice: first without key and IV so the key length can be set to the key's size
    // (20 bytes for a SHA-1 key), then with the key and IV. Setting the key first would fix it at
    // the cipher's default length.
    if (!EVP_CipherInit_ex2(ctx.get(), Crypto::Get().Blowfish(), nullptr, nullptr, encrypt ? 1 : 0, params) ||
        !EVP_CIPHER_CTX_set_key_length(ctx.get(), keyLen) ||
        !EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv, encrypt ? 1 : 0, nullptr))
        throw EFieldEncryptionError(WithPendingError("Cannot set up Blowfish"));
    // Update can emit up to len plus one block less a byte, and Final emits at most one block, so
    // 16 spare bytes cover both.
    out.resize(len + 16);
    int n1 = 0, n2 = 0;
    if (!EVP_CipherUpdate(ctx.get(), out.data(), &n1, in, static_cast<int>(len)))
        throw EFieldEncryptionError(WithPendingError("Blowfish failed"));
    // On decryption a failed Final means bad padding, usually a wrong key or damaged bytes. The
    // queued OpenSSL error is cleared so it does not linger into later calls.
    if (!EVP_CipherFinal_ex(ctx.get(), out.data() + n1, &n2)) {
        ERR_clear_error();
        if (encrypt) throw EFieldEncryptionError("Blowfish failed");
        return false;
    }
    // Shrinks the buffer to the bytes actually produced, which drops the padding on decryption.
    out.resize(static_cast<std::size_t>(n1 + n2));
    return true;
}

} // namespace

// Dropping the cached key under the same lock Key takes makes the next Key call hash the new
// password.
void TPgEncryptor::SetPassword(const std::string& password) {
    std::lock_guard lock(keyLock_);
    password_ = password;
    key_.reset();
}

// Hashes the password on the first call after construction or SetPassword. It returns a copy, so a
// concurrent SetPassword cannot change the bytes a caller is using.
TBytes TPgEncryptor::Key() const {
    std::lock_guard lock(keyLock_);
    if (!key_) key_ = Sha1(password_.data(), password_.size());
    return *key_;
}

// Example: a 5-byte plain text gives a 25-byte body, padded to 32 bytes of cipher text, for a 16 +
// 8 + 32 = 56-byte stored value. An empty plain text gives 48 bytes.
TBytes TPgEncryptor::EncryptValue(const std::string& plain) const {
    if (!HasPassword()) throw EFieldEncryptionError("The field encryptor has no password");
    TBytes out(Tag, Tag + sizeof(Tag));
    std::uint8_t iv[IvSize];
    if (RAND_bytes_ex(Crypto::Get().Ctx(), iv, IvSize, 0) != 1)
        throw EFieldEncryptionError(WithPendingError("No random bytes for the IV"));
    out.insert(out.end(), iv, iv + IvSize);
    TBytes body = Sha1(plain.data(), plain.size());
    body.insert(body.end(), plain.begin(), plain.end());
    TBytes cipher;
    // The result is ignored because encryption throws rather than returning false.
    RunCipher(true, Key(), iv, body.data(), body.size(), cipher);
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

std::string TPgEncryptor::DecryptValue(const TBytes& stored, const std::string& fieldName) const {
    const std::string who = "Field '" + fieldName + "': ";
    if (!HasPassword()) throw EFieldEncryptionError(who + "the field encryptor has no password");
    // Values too short to hold the header, or without the tag, are rejected before any decryption.
    if (stored.size() < HeaderSize || std::memcmp(stored.data(), Tag, sizeof(Tag)) != 0)
        throw EFieldEncryptionError(who + "the value is not an encrypted value (no data header)");
    const std::size_t len = stored.size() - HeaderSize;
    // A valid value carries at least the 20-byte hash plus padding, so its cipher text is whole
    // 8-byte blocks and at least 24 bytes. For example, a 56-byte stored value leaves 32 bytes,
    // which passes.
    if (len < HashSize + 1 || len % 8 != 0)
        throw EFieldEncryptionError(who + "the encrypted value is damaged (wrong length)");
    TBytes body;
    // The IV is read back from bytes 16..23 of the stored value. The size check guards the hash
    // comparison below against a body shorter than 20 bytes.
    if (!RunCipher(false, Key(), stored.data() + sizeof(Tag), stored.data() + HeaderSize, len, body) ||
        body.size() < HashSize)
        throw EFieldEncryptionError(who + "the encrypted value has an invalid hash (damaged or another key)");
    // Re-hashes the plain-text part and compares it with the first 20 bytes. A wrong key that
    // happens to yield valid padding still fails here.
    const TBytes hash = Sha1(body.data() + HashSize, body.size() - HashSize);
    if (std::memcmp(hash.data(), body.data(), HashSize) != 0)
        throw EFieldEncryptionError(who + "the encrypted value has an invalid hash (damaged or another key)");
    return std::string(body.begin() + HashSize, body.end());
}

} // namespace ostrolen
