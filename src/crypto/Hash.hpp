#pragma once
// Hashes that can be signed and verified with a certificate's key (OpenSSL).
//
// Given a certificate, the hash signs with the certificate's private key when this machine
// has it (a PFX key or a store's key file) and verifies with that key or, without one, with
// the certificate's public key. Signatures are RSA PKCS #1 v1.5 over the hash value with the
// bytes in reverse order (least significant first), the form the suite stores.
#include "crypto/Certificate.hpp"
#include "crypto/OpenSsl.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ostrolen {

constexpr std::uint32_t CALG_MD5 = 0x8003;
constexpr std::uint32_t CALG_SHA1 = 0x8004;
constexpr std::uint32_t CALG_SHA_256 = 0x800C;
constexpr std::uint32_t AT_KEYEXCHANGE = 1;
constexpr std::uint32_t AT_SIGNATURE = 2;

class TCryptHash {
public:
    TCryptHash(std::uint32_t aAlgID, TCertificate* aCertificate, std::uint32_t aFlags);
    TCryptHash(std::uint32_t aAlgID, const PCCERT_CONTEXT& aSignCertCtx, std::uint32_t aFlags);
    virtual ~TCryptHash();
    TCryptHash(const TCryptHash&) = delete;
    TCryptHash& operator=(const TCryptHash&) = delete;

    // Adds bytes; fails once the value has been read or set.
    void Hash(const void* Data, std::size_t Size);
    const TCryptBytes& GetContent();
    const TCryptBytes& Content() { return GetContent(); }
    // Sets the value directly (to sign or verify a hash computed elsewhere).
    void SetContent(const TCryptBytes& Value);
    TCryptBytes Sign();
    // False for a signature that does not match (also for one of the wrong length).
    bool Verify(const TCryptBytes& aSignature);
    bool CompareValue(const TCryptBytes& aValue);
    std::string AsBase64();

    // AT_SIGNATURE when a private key is at hand, 0 otherwise.
    std::uint32_t KeySpec() const { return FKeySpec; }
    EVP_MD_CTX* HashHandle() const { return FHashHandle.get(); }
    // The key that signs or verifies (the private key, else the certificate's public key);
    // nullptr without a certificate.
    EVP_PKEY* ProvHandle() const { return FKey.get(); }

private:
    void Init(std::uint32_t aAlgID, const PCCERT_CONTEXT& aCtx);

    std::shared_ptr<EVP_PKEY> FKey; // its own reference: the certificate may go first
    openssl::MdCtxPtr FHashHandle;
    std::uint32_t FKeySpec = 0;
    std::optional<TCryptBytes> FContent;
    bool FFinished = false;
};

class TMD5Hash : public TCryptHash {
public:
    TMD5Hash() : TCryptHash(CALG_MD5, static_cast<TCertificate*>(nullptr), 0) {}
    explicit TMD5Hash(TCertificate& aSignature) : TCryptHash(CALG_MD5, &aSignature, 0) {}
};

} // namespace ostrolen
