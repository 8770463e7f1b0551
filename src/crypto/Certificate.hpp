#pragma once
// Certificates and certificate stores over OpenSSL.
//
// A certificate store is a directory under the store root (CertStoreRoot()): one directory per
// store, its name compared without regard to case ("my" opens "MY"). Every file ending in .crt,
// .cer, .pem or .der holds one certificate (PEM or DER); its private key, when there is one, is
// the PEM file of the same base name ending in .key, readable by its owner only. A store whose
// directory does not exist is empty; reading never creates anything. Certificates are listed in
// file-name order.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace ostrolen {

using TCryptBytes = std::vector<std::uint8_t>;

// Error codes the platform documents for the conditions reported here.
namespace crypterr {
constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
constexpr std::uint32_t ERROR_NO_MORE_FILES = 18;
constexpr std::uint32_t ERROR_INVALID_PASSWORD = 86;
constexpr std::uint32_t NTE_BAD_KEY = 0x80090003;
constexpr std::uint32_t NTE_BAD_HASH_STATE = 0x8009000C;
constexpr std::uint32_t NTE_NO_KEY = 0x8009000D;
constexpr std::uint32_t NTE_BAD_ALGID = 0x80090008;
constexpr std::uint32_t CRYPT_E_NOT_FOUND = 0x80092004;
constexpr std::uint32_t CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
constexpr std::uint32_t CRYPT_E_ASN1_BADTAG = 0x8009310B;
constexpr std::uint32_t E_ACCESSDENIED = 0x80070005;
} // namespace crypterr

// Store locations of GetAllNames; only the current user's stores exist here.
constexpr std::uint32_t CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;

// One certificate with where its private key lives. Shared between objects like a
// reference-counted certificate context: a duplicate is another reference.
struct TCertContext {
    std::shared_ptr<X509> Cert;
    std::shared_ptr<EVP_PKEY> Key; // a key that came with the certificate (PFX)
    std::string KeyFile;           // else a store's key file, read when the key is needed
};
using PCCERT_CONTEXT = std::shared_ptr<const TCertContext>;

// The private key of a certificate: nullptr when it has none. A key file readable by group or
// others, unreadable, or not matching the certificate raises ECryptException.
std::shared_ptr<EVP_PKEY> AcquireCertificatePrivateKey(const TCertContext& aContext);

class TCertificate {
public:
    TCertificate() = default;
    TCertificate(const TCertificate&) = delete;
    TCertificate& operator=(const TCertificate&) = delete;

    // The first certificate of a certificate file (PEM or DER). A key file of the same base
    // name with .key beside it becomes the certificate's private key.
    void Open(const std::string& aFileName);
    // The certificate of a PFX file (the one that matches its private key); a file that is no
    // PFX is opened as a certificate file. A wrong password raises.
    void Open(const std::string& aFileName, const std::string& aPassword);
    // The certificate encoded in the bytes (DER).
    void Open(const TCryptBytes& aCertEncoded);

    const PCCERT_CONTEXT& CertContext() const { return FCertContext; }
    void SetCertContext(const PCCERT_CONTEXT& aValue);
    TCryptBytes CertEncoded() const; // empty without a certificate
    void SetCertEncoded(const TCryptBytes& aValue);
    void Reset();

    bool Empty() const { return !FCertContext; }
    // The subject's common name or the best substitute (unit, organisation, e-mail).
    const std::string& Name();
    // Validity bounds as local date-times (days since 1899-12-30), converted with the UTC
    // offset in force now.
    double NotBefore();
    double NotAfter();
    // Distinguished names in X.500 text form, in encoded order: "C=CZ, O=Firma, CN=Jan Novák".
    const std::string& Issuer();
    const std::string& Subject();
    // SHA-1 thumbprint, 20 bytes.
    const TCryptBytes& Hash();
    // A new reference to the certificate's public key.
    std::shared_ptr<EVP_PKEY> PublicKey() const;
    // Whether a private key comes with the certificate (without reading a key file).
    bool HasPrivateKey() const;

private:
    void CheckContext(const char* aFunc) const;

    PCCERT_CONTEXT FCertContext;
    std::optional<std::string> FName;
    double FNotBefore = 0, FNotAfter = 0;
    std::optional<std::string> FIssuer, FSubject;
    TCryptBytes FHash;
};

// The root directory of the stores: $OSTROLEN_CERTSTORE, else $XDG_DATA_HOME/ostrolen/certstores,
// else ~/.local/share/ostrolen/certstores.
std::string CertStoreRoot();

// The Czech display name of a standard store name (MY, ROOT, CA, TRUST, ADDRESSBOOK,
// TRUSTEDPUBLISHER, DISALLOWED; any case); empty for other names.
std::string FindLocalizedStoreName(const std::string& aStoreName);

class TCertSystemStore {
public:
    TCertSystemStore() = default;
    TCertSystemStore(const TCertSystemStore&) = delete;
    TCertSystemStore& operator=(const TCertSystemStore&) = delete;

    const std::string& StoreName() const { return FStoreName; }
    void SetStoreName(const std::string& aValue);
    const std::string& LocalizedName();
    void SetLocalizedName(const std::string& aValue);
    // The directory the store name resolves to (it need not exist).
    std::string StoreDirectory();

    // The standard stores, then any other store directory of the root, in name order.
    static std::vector<std::string> GetNames();
    static std::vector<std::string> GetAllNames(std::uint32_t aFlags);
    static std::string GetNameFromLocalizedName(const std::string& aStoreName, std::uint32_t aFlags);

    // Not found (also for a thumbprint shorter than 20 bytes) raises
    // "Certifikát nebyl v uložišti nalezen".
    std::unique_ptr<TCertificate> GetCertificateByHash(const TCryptBytes& AHash);
    // The first certificate with a subject attribute that contains AName (ignoring case).
    std::unique_ptr<TCertificate> GetCertificateByName(const std::string& AName);
    const std::vector<std::string>& SubjectNames();
    int CertificateCount();
    // The certificate at Index in file-name order; nullptr outside the list.
    std::unique_ptr<TCertificate> Certificates(int Index);

private:
    struct Entry {
        std::string File;
        PCCERT_CONTEXT Context;
    };
    // The store's certificates, read on first use and kept until the name changes.
    const std::vector<Entry>& CertStore();

    std::optional<std::vector<Entry>> FCertStore;
    std::string FStoreName;
    std::string FLocalizedName;
    std::vector<std::string> FSubjectNames;
};

} // namespace ostrolen
