/*
 * Loads X.509 certificates through OpenSSL and presents them as certificate contexts and named
 * stores. Certificates come from PEM, DER or PKCS #7 files, from PFX files opened with a password,
 * or from DER bytes passed through a small shared decode cache. TCertificate holds one shared
 * TCertContext and computes its name, validity, issuer, subject and hash lazily, clearing every
 * cached value whenever a new context is set. A private key is either held in the context (from a
 * PFX) or read on demand from a sibling ".key" file, after a permission check and a check that it
 * matches the certificate. TCertSystemStore maps a store name to a directory under a root, loads
 * every certificate file there once, and hands out TCertificate objects that share the loaded
 * contexts.
 */
#include "crypto/Certificate.hpp"

#include "crypto/CryptLib.hpp"
#include "crypto/OpenSsl.hpp"
#include "platform/Debug.hpp"
#include "platform/Settings.hpp"
#include "platform/UniqueFd.hpp"
#include "platform/Utf8.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

namespace ostrolen {

namespace {

const char* const kCertCreate = "Nepodařilo se vytvořit certifikát";
const char* const kCertProperty = "Chyba při čtení vlastnosti certifikátu";
const char* const kPublicKey = "Nepodařilo se načíst z certifikátu veřejný klíč";
const char* const kStoreOpen = "Nepodařilo se otevřít uložiště certifikátů";
const char* const kStoreSearch = "Chyba při prohledávání uložiště certifikátů";
const char* const kNotFound = "Certifikát nebyl v uložišti nalezen";
const char* const kAcquireKey = "Nepodařilo se vytvořit hash";

using openssl::BioPtr;

std::shared_ptr<X509> OwnX509(X509* x) {
    return std::shared_ptr<X509>(x, X509_free);
}
std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* k) {
    return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// The whole file; nullopt with errno set when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& aPath) {
    // Callers zero errno first, so a failed open that left errno at 0 is reported as ENOENT rather
    // than as no error.
    std::ifstream f(aPath, std::ios::binary);
    if (!f) {
        if (errno == 0) errno = ENOENT;
        return std::nullopt;
    }
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    return data;
}

// The first certificate of a PKCS #7 bundle (a .p7b as certificate authorities hand them out).
X509* FirstOfPkcs7(PKCS7* aP7) {
    // Takes ownership of aP7 whatever the outcome: it is freed below, and the returned certificate
    // gets its own reference from X509_up_ref so it outlives the bundle.
    if (!aP7) return nullptr;
    X509* out = nullptr;
    STACK_OF(X509)* certs = nullptr;
    // Only signed and signed-and-enveloped bundles carry a certificate list; any other PKCS #7
    // type yields nullptr.
    if (PKCS7_type_is_signed(aP7) && aP7->d.sign)
        certs = aP7->d.sign->cert;
    else if (PKCS7_type_is_signedAndEnveloped(aP7) && aP7->d.signed_and_enveloped)
        certs = aP7->d.signed_and_enveloped->cert;
    if (certs && sk_X509_num(certs) > 0) {
        out = sk_X509_value(certs, 0);
        X509_up_ref(out);
    }
    PKCS7_free(aP7);
    return out;
}

// The first certificate of PEM text (other PEM blocks skipped) or of DER bytes, a plain
// certificate or a PKCS #7 bundle either way.
X509* ParseCertificate(const std::string& aData) {
    const int size = static_cast<int>(aData.size());
    // Any "-----BEGIN" marker selects the PEM path; otherwise the bytes are tried as DER.
    if (aData.find("-----BEGIN") != std::string::npos) {
        BioPtr bio(BIO_new_mem_buf(aData.data(), size));
        if (!bio) return nullptr;
        if (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) return x;
        ERR_clear_error();
        // A fresh BIO is needed because the first read consumed the buffer; the PKCS #7 attempt
        // must start from the beginning.
        BioPtr again(BIO_new_mem_buf(aData.data(), size));
        return again ? FirstOfPkcs7(PEM_read_bio_PKCS7(again.get(), nullptr, nullptr, nullptr)) : nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(aData.data());
    if (X509* x = d2i_X509(nullptr, &p, static_cast<long>(aData.size()))) return x;
    ERR_clear_error();
    // d2i_X509 advanced p even on failure, so it is reset before the PKCS #7 attempt.
    p = reinterpret_cast<const unsigned char*>(aData.data());
    return FirstOfPkcs7(d2i_PKCS7(nullptr, &p, static_cast<long>(aData.size())));
}

// The extension is replaced only when the last dot lies after the last slash: "/a/b.crt" gives
// "/a/b.key", while "/a.d/cert" (dot at 2, slash at 4) gives "/a.d/cert.key".
std::string KeyFileOf(const std::string& aCertFile) {
    const auto slash = aCertFile.rfind('/');
    const auto dot = aCertFile.rfind('.');
    const std::string base = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                 ? aCertFile.substr(0, dot)
                                 : aCertFile;
    return base + ".key";
}

// stat follows symbolic links, so a link to a regular file counts as existing; directories and
// missing paths do not.
bool FileExists(const std::string& aPath) {
    struct stat st {};
    return ::stat(aPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Asn1Text(const ASN1_STRING* s) {
    unsigned char* out = nullptr;
    const int n = ASN1_STRING_to_UTF8(&out, s);
    // A conversion failure gives an empty string, which callers treat the same as an absent
    // attribute.
    if (n < 0) return {};
    std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return text;
}

std::string EntryText(const X509_NAME* aName, int aNid) {
    // Only the first entry with this NID is read; later entries of the same type are ignored.
    const int i = X509_NAME_get_index_by_NID(aName, aNid, -1);
    if (i < 0) return {};
    return Asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(aName, i)));
}

// X.500 key names of the attribute types, as the suite's platform prints them.
std::string X500Key(const ASN1_OBJECT* aObj) {
    switch (OBJ_obj2nid(aObj)) {
    case NID_commonName:
        return "CN";
    case NID_localityName:
        return "L";
    case NID_organizationName:
        return "O";
    case NID_organizationalUnitName:
        return "OU";
    case NID_pkcs9_emailAddress:
        return "E";
    case NID_countryName:
        return "C";
    case NID_stateOrProvinceName:
        return "S";
    case NID_streetAddress:
        return "STREET";
    case NID_title:
        return "T";
    case NID_givenName:
        return "G";
    case NID_initials:
        return "I";
    case NID_surname:
        return "SN";
    case NID_domainComponent:
        return "DC";
    case NID_serialNumber:
        return "SERIALNUMBER";
    case NID_postalCode:
        return "PostalCode";
    case NID_description:
        return "Description";
    default:
        break;
    }
    // Types without a short key are printed in dotted numeric form with an "OID." prefix;
    // no_name=1 keeps OpenSSL from substituting a long name.
    char oid[128];
    OBJ_obj2txt(oid, sizeof oid, aObj, 1);
    return std::string("OID.") + oid;
}

// A value is quoted when it has blanks at either end or one of the characters that separate
// names; quotes inside are doubled.
std::string QuoteRdnValue(const std::string& v) {
    // An empty value is quoted as well, giving "". Example: a"b contains a quote, so it becomes
    // "a""b".
    bool quote = v.empty() || v.front() == ' ' || v.back() == ' ' ||
                 v.find_first_of(",+=\"\n<>#;") != std::string::npos;
    if (!quote) return v;
    std::string out = "\"";
    for (char c : v) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string NameToStr(const X509_NAME* aName) {
    std::string out;
    int lastSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(aName); ++i) {
        const X509_NAME_ENTRY* e = X509_NAME_get_entry(aName, i);
        const int set = X509_NAME_ENTRY_set(e);
        // Entries of one multi-valued RDN share a set number and are joined with " + ", separate
        // RDNs with ", "; for example "CN=A + SERIALNUMBER=1, O=B".
        if (i > 0) out += set == lastSet ? " + " : ", ";
        lastSet = set;
        out += X500Key(X509_NAME_ENTRY_get_object(e)) + "=" +
               QuoteRdnValue(Asn1Text(X509_NAME_ENTRY_get_data(e)));
    }
    return out;
}

// A validity bound as a local date-time, shifted by the UTC offset in force now.
double TimeToLocal(const ASN1_TIME* t) {
    struct tm utc {};
    // A missing or unparsable time gives 0, which the TCertificate getters also use to mean "not
    // yet computed".
    if (!t || ASN1_TIME_to_tm(t, &utc) != 1) return 0;
    const time_t unix = timegm(&utc);
    const time_t now = time(nullptr);
    struct tm local {};
    localtime_r(&now, &local);
    // The offset is today's, not the one in force at the bound itself. Example: unix time 0 with a
    // local offset of 3600 s gives 3600/86400 + 25569 = 25569.0417.
    return (static_cast<double>(unix) + static_cast<double>(local.tm_gmtoff)) / 86400.0 + 25569.0;
}

// The context takes ownership of aCert: the caller must not free it afterwards.
PCCERT_CONTEXT MakeContext(X509* aCert, std::shared_ptr<EVP_PKEY> aKey, std::string aKeyFile) {
    auto c = std::make_shared<TCertContext>();
    c->Cert = OwnX509(aCert);
    c->Key = std::move(aKey);
    c->KeyFile = std::move(aKeyFile);
    return c;
}

// A certificate file as a context: the certificate and, when present, its key file.
PCCERT_CONTEXT LoadCertificateFile(const std::string& aFileName) {
    errno = 0;
    ERR_clear_error();
    auto data = ReadWholeFile(aFileName);
    if (!data) throw ECryptException(kCertCreate, "CertOpenStore");
    X509* x = ParseCertificate(*data);
    if (!x)
        throw ECryptException::WithCode(kCertCreate, "CertEnumCertificatesInStore",
                                        crypterr::CRYPT_E_NOT_FOUND, "no certificate in the file");
    // Only the key file's path is recorded; the key itself is read later by
    // AcquireCertificatePrivateKey.
    std::string keyFile = KeyFileOf(aFileName);
    return MakeContext(x, nullptr, FileExists(keyFile) ? keyFile : std::string());
}

std::string LowerText(const std::string& s) {
    return utf8::Lower(s);
}

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
    return LowerText(a) == LowerText(b);
}

bool IsCertificateFile(const std::string& aName) {
    const auto dot = aName.rfind('.');
    // A dot at position 0 means a hidden name such as ".pem" with no base, and is not accepted.
    if (dot == std::string::npos || dot == 0) return false;
    // The extension is compared lowercased, so "A.PEM" counts.
    const std::string ext = LowerText(aName.substr(dot));
    return ext == ".crt" || ext == ".cer" || ext == ".pem" || ext == ".der";
}

// Names of the subdirectories (or, with aFiles, the regular files) of a directory, sorted.
// nullopt with errno set when the directory exists but cannot be read; empty when it is missing.
std::optional<std::vector<std::string>> ListDirectory(const std::string& aDir, bool aFiles) {
    std::vector<std::string> names;
    const DirPtr d(::opendir(aDir.c_str()));
    if (!d) {
        // A missing root or store directory is treated as an empty store rather than an error.
        if (errno == ENOENT || errno == ENOTDIR) return names;
        return std::nullopt;
    }
    while (const dirent* e = ::readdir(d.get())) {
        const std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        struct stat st {};
        // Entries whose stat fails, such as dangling links, are skipped silently.
        if (::stat((aDir + "/" + n).c_str(), &st) != 0) continue;
        if (aFiles ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode)) names.push_back(n);
    }
    // Sorting gives stores and certificates a stable order, which decides which certificate a name
    // search returns first.
    std::sort(names.begin(), names.end());
    return names;
}

struct StandardStore {
    const char* Name;
    const char* Localized;
};
// The order here is the order of the standard names returned by GetAllNames.
constexpr StandardStore kStandardStores[] = {
    {"MY", "Osobní"},
    {"ROOT", "Důvěryhodné kořenové certifikační autority"},
    {"TRUST", "Vztah důvěryhodnosti v rámci rozlehlé sítě"},
    {"CA", "Zprostředkující certifikační autority"},
    {"TRUSTEDPUBLISHER", "Důvěryhodní vydavatelé"},
    {"DISALLOWED", "Nedůvěryhodné certifikáty"},
    {"ADDRESSBOOK", "Ostatní uživatelé"},
};

// Decoding a certificate is by far the dearest step of checking a signature (OpenSSL 3 decodes
// the public key through its provider framework), and the signatures of a table are mostly made
// by a few certificates: the last decoded certificates are kept by their DER bytes. A decoded
// certificate is never changed, so sharing it is safe.
std::shared_ptr<X509> DecodeDer(const TCryptBytes& aDer) {
    // Eviction is first in, first out: a hit does not move an entry, so the 33rd distinct
    // certificate pushes out the first one decoded, however often it has been used.
    constexpr std::size_t kKept = 32;
    static std::mutex lock;
    // Never freed: OpenSSL may already be cleaned up when static objects are destroyed.
    static auto& kept = *new std::deque<std::pair<TCryptBytes, std::shared_ptr<X509>>>;
    {
        std::lock_guard<std::mutex> g(lock);
        // Equal DER bytes return the already decoded object, shared between all callers.
        for (const auto& [der, cert] : kept)
            if (der == aDer) return cert;
    }
    const unsigned char* p = aDer.data();
    // Decoding happens outside the lock, so two threads decoding the same new bytes at once may
    // each add an entry; a lookup returns the first one found.
    X509* x = aDer.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(aDer.size()));
    // Trailing bytes after the certificate are no certificate.
    if (x && p != aDer.data() + aDer.size()) {
        X509_free(x);
        x = nullptr;
    }
    if (!x) return nullptr;
    auto cert = OwnX509(x);
    // Fills OpenSSL's cached public key and extensions before the object is shared.
    X509_get0_pubkey(x);
    // Passing -1 only computes the cached extension data; no purpose is checked.
    X509_check_purpose(x, -1, 0);
    std::lock_guard<std::mutex> g(lock);
    // The size never exceeds kKept, since each insertion first drops the oldest entry at the
    // limit.
    if (kept.size() == kKept) kept.pop_front();
    kept.emplace_back(aDer, cert);
    return cert;
}

} // namespace

// ---- private keys ----

std::shared_ptr<EVP_PKEY> AcquireCertificatePrivateKey(const TCertContext& aContext) {
    // A key held in memory (from a PFX) takes precedence; a context with neither a key nor a key
    // file has no private key, and the result is nullptr.
    if (aContext.Key) return aContext.Key;
    if (aContext.KeyFile.empty()) return nullptr;
    struct stat st {};
    if (::stat(aContext.KeyFile.c_str(), &st) != 0)
        throw ECryptException(kAcquireKey, "CryptAcquireCertificatePrivateKey");
    // Any group or other permission bit refuses the key. Example: mode 0644 masks to 044, so it is
    // rejected and reported as "0644".
    if (st.st_mode & 077) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw ECryptException::WithCode(
            std::string(kAcquireKey) + ": soukromý klíč " + aContext.KeyFile +
                " je přístupný i skupině nebo ostatním (práva " + mode +
                "); klíč se použije, až bude čitelný jen pro vlastníka (chmod 600)",
            "CryptAcquireCertificatePrivateKey", crypterr::E_ACCESSDENIED,
            "the private key file is accessible by group or others");
    }
    errno = 0;
    ERR_clear_error();
    auto data = ReadWholeFile(aContext.KeyFile);
    if (!data) throw ECryptException(kAcquireKey, "CryptAcquireCertificatePrivateKey");
    BioPtr bio(BIO_new_mem_buf(data->data(), static_cast<int>(data->size())));
    // An empty pass phrase: an encrypted key fails to read instead of prompting.
    EVP_PKEY* k = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")) : nullptr;
    if (!k)
        throw ECryptException::WithCode(kAcquireKey, "CryptAcquireCertificatePrivateKey",
                                        crypterr::NTE_BAD_KEY,
                                        "the key file holds no unencrypted PEM private key");
    auto key = OwnKey(k);
    // A readable key that does not belong to this certificate is refused, so a stale ".key" file
    // beside a renewed certificate cannot be used.
    if (X509_check_private_key(aContext.Cert.get(), key.get()) != 1)
        throw ECryptException::WithCode(kAcquireKey, "CryptAcquireCertificatePrivateKey",
                                        crypterr::NTE_BAD_KEY,
                                        "the key file does not belong to the certificate");
    return key;
}

// ---- TCertificate ----

void TCertificate::Reset() {
    // Every cached property is cleared with the context, so none can survive from a previous
    // certificate.
    FCertContext.reset();
    FName.reset();
    FNotBefore = FNotAfter = 0;
    FIssuer.reset();
    FSubject.reset();
    FHash.clear();
}

void TCertificate::SetCertContext(const PCCERT_CONTEXT& aValue) {
    Reset();
    FCertContext = aValue;
}

void TCertificate::Open(const std::string& aFileName) {
    SetCertContext(LoadCertificateFile(aFileName));
}

void TCertificate::Open(const std::string& aFileName, const std::string& aPassword) {
    errno = 0;
    ERR_clear_error();
    auto data = ReadWholeFile(aFileName);
    if (!data) throw ECryptException(kCertCreate, "CertOpenStore");
    const auto* p = reinterpret_cast<const unsigned char*>(data->data());
    // Parsing as PKCS #12 DER decides the format; anything else falls back to the single-argument
    // Open, which re-reads the file.
    openssl::Pkcs12Ptr p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data->size())));
    if (!p12) {
        // Not a PFX: a plain certificate file.
        ERR_clear_error();
        Open(aFileName);
        return;
    }
    // PFX files made with the old RC2/3DES ciphers need the legacy algorithms.
    if (!openssl::Legacy().Ctx) throw ECryptException("Chyba při šifrování dat", "CryptAcquireContext");
    // Kept alive for the rest of the method, so the MAC check and PKCS12_parse both run with the
    // legacy algorithms available.
    openssl::LegacyAsDefault legacy;
    // An empty password may have been encoded as no password at all.
    const char* pass = aPassword.c_str();
    if (PKCS12_mac_present(p12.get())) {
        // The MAC is checked before parsing, so a wrong password is reported as
        // ERROR_INVALID_PASSWORD instead of as a generic parse failure.
        if (PKCS12_verify_mac(p12.get(), pass, -1) != 1) {
            // Only an empty password gets this second try, with a null pointer and length 0; if it
            // passes, pass is set to nullptr so PKCS12_parse uses the same encoding.
            if (aPassword.empty() && PKCS12_verify_mac(p12.get(), nullptr, 0) == 1)
                pass = nullptr;
            else
                throw ECryptException::WithCode(kCertCreate, "PFXImportCertStore",
                                                crypterr::ERROR_INVALID_PASSWORD, "invalid password");
        }
    }
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    STACK_OF(X509)* ca = nullptr;
    if (PKCS12_parse(p12.get(), pass, &key, &cert, &ca) != 1)
        throw ECryptException::WithCode(kCertCreate, "PFXImportCertStore", crypterr::ERROR_INVALID_PASSWORD,
                                        "invalid password");
    // The chain is owned from here on, so the extra CA certificates are freed when the method
    // returns.
    openssl::X509StackPtr chain(ca);
    auto ownKey = key ? OwnKey(key) : nullptr;
    // The certificate that matches the private key; without a key, the first one of the file.
    if (!cert && chain && sk_X509_num(chain.get()) > 0) cert = sk_X509_shift(chain.get());
    if (!cert)
        throw ECryptException::WithCode(kCertCreate, "CertEnumCertificatesInStore",
                                        crypterr::CRYPT_E_NOT_FOUND, "no certificate in the file");
    // A PFX context carries the key in memory and no key file.
    SetCertContext(MakeContext(cert, ownKey, {}));
}

void TCertificate::Open(const TCryptBytes& aCertEncoded) {
    SetCertEncoded(aCertEncoded);
}

void TCertificate::SetCertEncoded(const TCryptBytes& aValue) {
    Reset();
    ERR_clear_error();
    // The returned X509 may be shared with other certificates through the decode cache; it must
    // not be modified.
    auto x = DecodeDer(aValue);
    if (!x)
        throw ECryptException::WithCode(kCertCreate, "CertCreateCertificateContext",
                                        crypterr::CRYPT_E_ASN1_BADTAG, "the bytes are no DER certificate");
    auto c = std::make_shared<TCertContext>();
    c->Cert = std::move(x);
    FCertContext = std::move(c);
}

TCryptBytes TCertificate::CertEncoded() const {
    if (!FCertContext) return {};
    unsigned char* out = nullptr;
    // Re-encodes the certificate, so the result is freshly allocated DER, independent of any
    // cached bytes.
    const int n = i2d_X509(FCertContext->Cert.get(), &out);
    if (n <= 0) return {};
    TCryptBytes bytes(out, out + n);
    OPENSSL_free(out);
    return bytes;
}

void TCertificate::CheckContext(const char* aFunc) const {
    if (!FCertContext)
        throw ECryptException::WithCode(kCertProperty, aFunc, crypterr::CRYPT_E_NOT_FOUND, "no certificate");
}

const std::string& TCertificate::Name() {
    // The result is cached even when empty or when there is no context; Reset, called by every
    // setter, clears it.
    if (!FName) {
        std::string n;
        if (FCertContext) {
            const X509_NAME* s = X509_get_subject_name(FCertContext->Cert.get());
            // The first non-empty attribute wins, in this order: common name, organizational unit,
            // organization, email address.
            for (int nid :
                 {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
                n = EntryText(s, nid);
                if (!n.empty()) break;
            }
            if (n.empty()) {
                // The subject alternative names are read only when the subject yields nothing; the
                // first email or DNS entry is used.
                auto* alt = static_cast<GENERAL_NAMES*>(
                    X509_get_ext_d2i(FCertContext->Cert.get(), NID_subject_alt_name, nullptr, nullptr));
                for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt) && n.empty(); ++i) {
                    const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
                    if (g->type == GEN_EMAIL || g->type == GEN_DNS) n = Asn1Text(g->d.ia5);
                }
                GENERAL_NAMES_free(alt);
            }
        }
        FName = n;
    }
    return *FName;
}

double TCertificate::NotBefore() {
    // 0 doubles as "not computed", so a bound that converts to 0 is recomputed on every call.
    if (FNotBefore == 0 && FCertContext)
        FNotBefore = TimeToLocal(X509_get0_notBefore(FCertContext->Cert.get()));
    return FNotBefore;
}

double TCertificate::NotAfter() {
    if (FNotAfter == 0 && FCertContext) FNotAfter = TimeToLocal(X509_get0_notAfter(FCertContext->Cert.get()));
    return FNotAfter;
}

const std::string& TCertificate::Issuer() {
    if (!FIssuer)
        FIssuer = FCertContext ? NameToStr(X509_get_issuer_name(FCertContext->Cert.get())) : std::string();
    return *FIssuer;
}

const std::string& TCertificate::Subject() {
    if (!FSubject)
        FSubject = FCertContext ? NameToStr(X509_get_subject_name(FCertContext->Cert.get())) : std::string();
    return *FSubject;
}

const TCryptBytes& TCertificate::Hash() {
    if (FHash.empty()) {
        // Unlike the text properties, the hash throws when there is no certificate.
        CheckContext("CertGetCertificateContextProperty");
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        // The SHA-1 digest is 20 bytes, which GetCertificateByHash relies on.
        if (X509_digest(FCertContext->Cert.get(), EVP_sha1(), md, &n) != 1)
            throw ECryptException(kCertProperty, "CertGetCertificateContextProperty");
        FHash.assign(md, md + n);
    }
    return FHash;
}

std::shared_ptr<EVP_PKEY> TCertificate::PublicKey() const {
    // X509_get_pubkey returns a new reference, which OwnKey frees when the last holder drops it.
    EVP_PKEY* k = FCertContext ? X509_get_pubkey(FCertContext->Cert.get()) : nullptr;
    if (!k)
        throw ECryptException::WithCode(kPublicKey, "CryptImportPublicKeyInfo", crypterr::NTE_BAD_KEY,
                                        "no public key");
    return OwnKey(k);
}

bool TCertificate::HasPrivateKey() const {
    // True as soon as a key file path is recorded, even though the file may still be rejected when
    // read.
    return FCertContext && (FCertContext->Key || !FCertContext->KeyFile.empty());
}

// ---- stores ----

std::string CertStoreRoot() {
    // The setting overrides everything; otherwise XDG_DATA_HOME, then HOME (e.g. HOME=/home/u
    // gives /home/u/.local/share/ostrolen/certstores), then a path relative to the working
    // directory.
    if (const auto d = settings::Lookup("OSTROLEN_CERTSTORE")) return *d;
    std::string data;
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x)
        data = x;
    else if (const char* h = std::getenv("HOME"); h && *h)
        data = std::string(h) + "/.local/share";
    else
        data = ".local/share";
    return data + "/ostrolen/certstores";
}

std::string FindLocalizedStoreName(const std::string& aStoreName) {
    // Only the standard store names have localized names; for any other name the result is empty.
    for (const auto& s : kStandardStores)
        if (EqualsIgnoringCase(s.Name, aStoreName)) return s.Localized;
    return {};
}

void TCertSystemStore::SetStoreName(const std::string& aValue) {
    if (aValue == FStoreName) return;
    // A change in letter case only keeps the loaded store and the localized name, since both
    // resolve the same way regardless of case.
    if (!EqualsIgnoringCase(aValue, FStoreName)) {
        FCertStore.reset();
        FLocalizedName.clear();
    }
    FStoreName = aValue;
}

const std::string& TCertSystemStore::LocalizedName() {
    if (FLocalizedName.empty() && !FStoreName.empty()) FLocalizedName = FindLocalizedStoreName(FStoreName);
    return FLocalizedName;
}

void TCertSystemStore::SetLocalizedName(const std::string& aValue) {
    if (aValue == FLocalizedName) return;
    // Each store is opened on the way: one that cannot be opened is an error, not a miss.
    for (const auto& name : GetNames()) {
        TCertSystemStore candidate;
        candidate.SetStoreName(name);
        candidate.CertStore();
        const std::string loc = FindLocalizedStoreName(name);
        // Only standard stores can match, but every store in GetNames is opened before its name is
        // compared, so an unreadable directory throws even if it would not have matched.
        if (!loc.empty() && EqualsIgnoringCase(loc, aValue)) {
            SetStoreName(name);
            // The store already loaded by the candidate is reused instead of being read a second
            // time.
            FCertStore = std::move(candidate.FCertStore);
            FLocalizedName = loc;
            return;
        }
    }
}

std::string TCertSystemStore::StoreDirectory() {
    // An empty store name becomes "MY", and this default is stored in the object.
    if (FStoreName.empty()) FStoreName = "MY";
    const std::string root = CertStoreRoot();
    errno = 0;
    if (auto dirs = ListDirectory(root, false))
        for (const auto& d : *dirs)
            if (EqualsIgnoringCase(d, FStoreName)) return root + "/" + d;
    // With no match, the path is still returned; the directory need not exist, and CertStore then
    // treats it as empty.
    return root + "/" + FStoreName;
}

std::vector<std::string> TCertSystemStore::GetNames() {
    return GetAllNames(CERT_SYSTEM_STORE_CURRENT_USER);
}

std::vector<std::string> TCertSystemStore::GetAllNames(std::uint32_t aFlags) {
    std::vector<std::string> names;
    // Only the current-user flag lists anything; any other flag gives an empty list.
    if (aFlags != CERT_SYSTEM_STORE_CURRENT_USER) return names;
    for (const auto& s : kStandardStores)
        names.push_back(s.Name);
    errno = 0;
    auto dirs = ListDirectory(CertStoreRoot(), false);
    // A missing root still lists the standard names; only a root that exists but cannot be read
    // throws.
    if (!dirs) throw ECryptException(kStoreSearch, "CertEnumSystemStore");
    // Directories named like a standard store in another case are not listed twice.
    for (const auto& d : *dirs)
        if (FindLocalizedStoreName(d).empty() &&
            std::none_of(names.begin(), names.end(),
                         [&](const std::string& n) { return EqualsIgnoringCase(n, d); }))
            names.push_back(d);
    return names;
}

std::string TCertSystemStore::GetNameFromLocalizedName(const std::string& aStoreName, std::uint32_t aFlags) {
    for (const auto& name : GetAllNames(aFlags)) {
        const std::string loc = FindLocalizedStoreName(name);
        if (!loc.empty() && EqualsIgnoringCase(loc, aStoreName)) return name;
    }
    return {};
}

const std::vector<TCertSystemStore::Entry>& TCertSystemStore::CertStore() {
    // The store is read once per name; later changes to the directory are not seen until
    // SetStoreName changes the name and drops the cache.
    if (FCertStore) return *FCertStore;
    const std::string dir = StoreDirectory();
    errno = 0;
    auto files = ListDirectory(dir, true);
    if (!files) throw ECryptException(kStoreOpen, "CertOpenSystemStore");
    // Entries keep the sorted file order of ListDirectory.
    std::vector<Entry> entries;
    for (const auto& f : *files) {
        if (!IsCertificateFile(f)) continue;
        const std::string path = dir + "/" + f;
        try {
            entries.push_back({path, LoadCertificateFile(path)});
        } catch (const ECryptException& e) {
            // One unreadable file does not hide the rest of the store.
            DebugOutput("certificate store " + FStoreName + ": skipped " + path + ": " + e.what());
        }
    }
    FCertStore = std::move(entries);
    return *FCertStore;
}

std::unique_ptr<TCertificate> TCertSystemStore::GetCertificateByHash(const TCryptBytes& AHash) {
    const auto& entries = CertStore();
    // Only the first 20 bytes of AHash are compared with the SHA-1 hash; a shorter AHash never
    // matches and ends in the not-found error.
    if (AHash.size() >= 20) {
        for (const auto& e : entries) {
            // Each candidate's hash is computed afresh, since these temporary certificates do not
            // keep their cached hash.
            auto c = std::make_unique<TCertificate>();
            c->SetCertContext(e.Context);
            if (std::equal(AHash.begin(), AHash.begin() + 20, c->Hash().begin())) return c;
        }
    }
    throw ECryptException::WithCode(kNotFound, "CertFindCertificateInStore", crypterr::CRYPT_E_NOT_FOUND,
                                    "certificate not found");
}

std::unique_ptr<TCertificate> TCertSystemStore::GetCertificateByName(const std::string& AName) {
    // Searched in the whole subject as text ("C=CZ, O=Účtárna, CN=…"), so a text may span
    // attributes; an attribute value whose quotes the text leaves out is found by itself.
    const std::string wanted = LowerText(AName);
    // The first match in sorted file order is returned, even if later certificates also match.
    for (const auto& e : CertStore()) {
        const X509_NAME* s = X509_get_subject_name(e.Context->Cert.get());
        bool found = LowerText(NameToStr(s)).find(wanted) != std::string::npos;
        for (int i = 0; !found && i < X509_NAME_entry_count(s); ++i)
            found = LowerText(Asn1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(s, i)))).find(wanted) !=
                    std::string::npos;
        if (found) {
            auto c = std::make_unique<TCertificate>();
            c->SetCertContext(e.Context);
            return c;
        }
    }
    throw ECryptException::WithCode(kNotFound, "CertFindCertificateInStore", crypterr::CRYPT_E_NOT_FOUND,
                                    "certificate not found");
}

const std::vector<std::string>& TCertSystemStore::SubjectNames() {
    // The list is rebuilt on every call, and the returned reference stays valid until the next
    // call.
    FSubjectNames.clear();
    for (const auto& e : CertStore()) {
        TCertificate c;
        c.SetCertContext(e.Context);
        FSubjectNames.push_back(c.Name());
    }
    return FSubjectNames;
}

int TCertSystemStore::CertificateCount() {
    return static_cast<int>(CertStore().size());
}

std::unique_ptr<TCertificate> TCertSystemStore::Certificates(int Index) {
    const auto& entries = CertStore();
    // An index out of range gives nullptr rather than an exception.
    if (Index < 0 || static_cast<size_t>(Index) >= entries.size()) return nullptr;
    auto c = std::make_unique<TCertificate>();
    c->SetCertContext(entries[static_cast<size_t>(Index)].Context);
    return c;
}

} // namespace ostrolen
