#pragma once
// TPgEncryptor: the field encryptor that keeps values such as stored credentials encrypted in
// bytea columns and lets queries read them decrypted.
//
// Stored form of a value (all of it is the bytea content):
//
//   offset  size  content
//   0       16    tag: the GUID {6F1C9A52-3E4B-4D8A-9B27-C5D0E8A1F342}, bytes in the order written
//   16      8     IV: random for every value
//   24      n     Blowfish-CBC cipher text (PKCS#7 padding, n a multiple of 8, n >= 32) of
//                   the SHA-1 hash of the plain text (20 bytes) followed by the plain text
//                   (UTF-8 bytes, no terminator)
//
// The key is the SHA-1 hash of the password's UTF-8 bytes (a 160-bit Blowfish key). The hash
// sits inside the cipher text so that it reveals nothing about the plain text, and it tells a
// wrong key or damaged bytes from a good value: such values raise an error naming the field.
// Blowfish comes from OpenSSL's legacy provider, loaded explicitly into a library context of
// the encryptor's own.
#include "dataset/DataSet.hpp"

#include <mutex>
#include <optional>
#include <string>

namespace ostrolen {

class EFieldEncryptionError : public EDatabaseError {
public:
    using EDatabaseError::EDatabaseError;
};

enum TEncryptionAlgorithm { eaBlowfish };
enum THashAlgorithm { haSHA1 };
enum TDataHeader { ehTagAndHash };
enum TInvalidHashAction { ihFail };

class TPgEncryptor : public TFieldEncryptor {
public:
    TPgEncryptor() = default;
    explicit TPgEncryptor(const std::string& password) { SetPassword(password); }

    // The settings are those of the suite's encryptor; they are the only ones supported.
    TEncryptionAlgorithm EncryptionAlgorithm = eaBlowfish;
    THashAlgorithm HashAlgorithm = haSHA1;
    TDataHeader DataHeader = ehTagAndHash;
    TInvalidHashAction InvalidHashAction = ihFail;

    void SetPassword(const std::string& password);
    bool HasPassword() const { return !password_.empty(); }

    TBytes EncryptValue(const std::string& plain) const override;
    // fieldName is used in the error messages only.
    std::string DecryptValue(const TBytes& stored, const std::string& fieldName) const override;

private:
    // The key is derived when a value is first encrypted or decrypted: a run that never reads
    // an encrypted field (an agent that cannot reach its server) never starts OpenSSL's
    // providers. The lock makes the first derivation safe from several threads; the key is
    // handed out as a copy, so a password set meanwhile never pulls it from under a caller.
    TBytes Key() const;
    std::string password_;
    mutable std::mutex keyLock_;
    mutable std::optional<TBytes> key_;
};

} // namespace ostrolen
