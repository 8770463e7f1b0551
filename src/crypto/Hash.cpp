/*
 * Implements TCryptHash over an OpenSSL digest context. Init picks the digest from the algorithm
 * id and the key from the certificate, and Hash feeds data. The first GetContent finishes the
 * digest and keeps the value, after which no more data is accepted. Sign and Verify both work on
 * that kept value, so they can follow Hash calls or a SetContent. Verification reuses prepared
 * OpenSSL contexts from a process-wide cache that all hashes share, guarded by a mutex.
 */
#include "crypto/Hash.hpp"

#include "crypto/CryptLib.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace ostrolen {

namespace {

const char* const kHashErr = "Nepodařilo se vytvořit hash";
const char* const kSignErr = "Chyba při podepisování";
const char* const kVerifyErr = "Chyba při ověřování podpisu";

// Only the three algorithm ids declared beside TCryptHash are known. Any other id gives nullptr,
// which Init reports as NTE_BAD_ALGID.
const EVP_MD* DigestOf(std::uint32_t aAlgID) {
    switch (aAlgID) {
    case CALG_MD5:
        return EVP_md5();
    case CALG_SHA1:
        return EVP_sha1();
    case CALG_SHA_256:
        return EVP_sha256();
    default:
        return nullptr;
    }
}

using openssl::PkeyCtxPtr;

// A context ready to verify PKCS #1 v1.5 signatures over the digest with the key. Setting one up
// makes OpenSSL 3 look up the algorithms; a copy of a prepared one does not. The prepared
// contexts of the last keys are kept (with a reference on their key, so an address is never
// taken for another key).
PkeyCtxPtr VerifyContext(EVP_PKEY* aKey, const EVP_MD* aMd) {
    struct Prepared {
        EVP_PKEY* Key;
        const EVP_MD* Md;
        EVP_PKEY_CTX* Ctx;
    };
    struct Kept {
        std::deque<Prepared> items;
    };
    static std::mutex lock;
    // Never freed: OpenSSL may already be cleaned up when static objects are destroyed.
    static Kept& kept = *new Kept;
    {
        std::lock_guard<std::mutex> g(lock);
        // A hit needs the same key address and the same digest; the reference kept on the key
        // means that address cannot meanwhile belong to another key. The caller gets a duplicate,
        // so the kept context itself is never used for verifying.
        for (const auto& p : kept.items)
            if (p.Key == aKey && p.Md == aMd) return PkeyCtxPtr(EVP_PKEY_CTX_dup(p.Ctx));
    }
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(aKey, nullptr));
    if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), aMd) != 1)
        return nullptr;
    // The cache takes the copy and the caller the original. When the copy or the extra key
    // reference cannot be had, the context is still returned, just not kept.
    EVP_PKEY_CTX* copy = EVP_PKEY_CTX_dup(ctx.get());
    if (copy && EVP_PKEY_up_ref(aKey) == 1) {
        std::lock_guard<std::mutex> g(lock);
        // At most 32 contexts are kept. The oldest is dropped first, together with its key
        // reference.
        if (kept.items.size() == 32) {
            EVP_PKEY_CTX_free(kept.items.front().Ctx);
            EVP_PKEY_free(kept.items.front().Key);
            kept.items.pop_front();
        }
        kept.items.push_back({aKey, aMd, copy});
    } else {
        EVP_PKEY_CTX_free(copy);
    }
    return ctx;
}

} // namespace

TCryptHash::TCryptHash(std::uint32_t aAlgID, TCertificate* aCertificate, std::uint32_t /*aFlags*/) {
    Init(aAlgID, aCertificate ? aCertificate->CertContext() : PCCERT_CONTEXT());
}

TCryptHash::TCryptHash(std::uint32_t aAlgID, const PCCERT_CONTEXT& aSignCertCtx, std::uint32_t /*aFlags*/) {
    Init(aAlgID, aSignCertCtx);
}

TCryptHash::~TCryptHash() = default;

void TCryptHash::Init(std::uint32_t aAlgID, const PCCERT_CONTEXT& aCtx) {
    if (aCtx) {
        // The private key when this machine has one, else the certificate's public key.
        FKey = AcquireCertificatePrivateKey(*aCtx);
        if (FKey) {
            FKeySpec = AT_SIGNATURE;
        } else {
            // X509_get_pubkey returns a new reference, which FKey frees through EVP_PKEY_free.
            // FKeySpec stays 0, so this hash can verify, but Sign refuses.
            EVP_PKEY* pub = X509_get_pubkey(aCtx->Cert.get());
            if (!pub)
                throw ECryptException::WithCode(kHashErr, "CryptAcquireContext", crypterr::NTE_BAD_KEY,
                                                "the certificate has no usable public key");
            FKey.reset(pub, EVP_PKEY_free);
        }
    }
    const EVP_MD* md = DigestOf(aAlgID);
    if (!md)
        throw ECryptException::WithCode(kHashErr, "CryptCreateHash", crypterr::NTE_BAD_ALGID,
                                        "unknown hash algorithm");
    FHashHandle.reset(EVP_MD_CTX_new());
    if (!FHashHandle || EVP_DigestInit_ex(FHashHandle.get(), md, nullptr) != 1)
        throw ECryptException(kHashErr, "CryptCreateHash");
}

void TCryptHash::Hash(const void* Data, std::size_t Size) {
    // A refused call changes nothing: the finished value stays readable.
    if (FFinished)
        throw ECryptException::WithCode(kHashErr, "CryptHashData", crypterr::NTE_BAD_HASH_STATE,
                                        "the hash value has already been read");
    FContent.reset();
    if (Size > 0 && EVP_DigestUpdate(FHashHandle.get(), Data, Size) != 1)
        throw ECryptException(kHashErr, "CryptHashData");
}

// The digest is finished only once. The value is kept in FContent and FFinished blocks further
// Hash calls, so repeated reads, Sign and Verify all see the same bytes.
const TCryptBytes& TCryptHash::GetContent() {
    if (!FContent) {
        if (FFinished)
            throw ECryptException::WithCode(kHashErr, "CryptGetHashParam", crypterr::NTE_BAD_HASH_STATE,
                                            "the hash value is gone");
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(FHashHandle.get(), md, &n) != 1)
            throw ECryptException(kHashErr, "CryptGetHashParam");
        FFinished = true;
        FContent = TCryptBytes(md, md + n);
    }
    return *FContent;
}

void TCryptHash::SetContent(const TCryptBytes& Value) {
    // The value must have the digest's length, for example 20 bytes for CALG_SHA1 and 32 for
    // CALG_SHA_256. It then counts as finished, so Hash refuses more data.
    if (static_cast<int>(Value.size()) != EVP_MD_CTX_get_size(FHashHandle.get()))
        throw ECryptException::WithCode(kHashErr, "CryptSetHashParam", crypterr::NTE_BAD_HASH_STATE,
                                        "the value has not the size of the hash");
    FContent = Value;
    FFinished = true;
}

TCryptBytes TCryptHash::Sign() {
    const TCryptBytes& value = GetContent();
    if (FKeySpec == 0 || !FKey)
        throw ECryptException::WithCode(kSignErr, "CryptSignHash", crypterr::NTE_NO_KEY, "no private key");
    if (EVP_PKEY_get_base_id(FKey.get()) != EVP_PKEY_RSA)
        throw ECryptException::WithCode(kSignErr, "CryptSignHash", crypterr::NTE_BAD_ALGID,
                                        "the key is no RSA key");
    // Stale queue entries are dropped here. The exception takes the oldest entry, so without this
    // a failure below could be reported with an older error.
    ERR_clear_error();
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(FKey.get(), nullptr));
    size_t len = 0;
    // The first EVP_PKEY_sign call, with no buffer, only reports the signature length. The digest
    // set here tells OpenSSL which DigestInfo to wrap the value in before padding.
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_MD_CTX_get0_md(FHashHandle.get())) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, value.data(), value.size()) != 1)
        throw ECryptException(kSignErr, "CryptSignHash");
    TCryptBytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, value.data(), value.size()) != 1)
        throw ECryptException(kSignErr, "CryptSignHash");
    sig.resize(len);
    // The big-endian RSA output is stored least significant byte first; Verify reverses it back
    // before checking.
    std::reverse(sig.begin(), sig.end());
    return sig;
}

bool TCryptHash::Verify(const TCryptBytes& aSignature) {
    const TCryptBytes& value = GetContent();
    if (!FKey)
        throw ECryptException::WithCode(kVerifyErr, "CryptImportPublicKeyInfo", crypterr::NTE_NO_KEY,
                                        "no certificate to verify with");
    // A key of another type gives false rather than an error.
    if (EVP_PKEY_get_base_id(FKey.get()) != EVP_PKEY_RSA) return false;
    TCryptBytes sig(aSignature.rbegin(), aSignature.rend());
    PkeyCtxPtr ctx = VerifyContext(FKey.get(), EVP_MD_CTX_get0_md(FHashHandle.get()));
    if (!ctx) throw ECryptException(kVerifyErr, "CryptGetUserKey");
    const int r = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), value.data(), value.size());
    // A signature that does not match leaves an entry in the error queue: not an error here.
    ERR_clear_error();
    return r == 1;
}

// Sizes are compared first because std::equal with three iterators would read past the end of a
// shorter aValue.
bool TCryptHash::CompareValue(const TCryptBytes& aValue) {
    const TCryptBytes& value = GetContent();
    return value.size() == aValue.size() && std::equal(value.begin(), value.end(), aValue.begin());
}

std::string TCryptHash::AsBase64() {
    const TCryptBytes& value = GetContent();
    std::string text = ToBase64(value.data(), value.size());
    // ToBase64 ends every line with CR LF, and the trailing one is cut here. A SHA-256 value
    // therefore gives a single 44-character line.
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 32)
        text.pop_back();
    return text;
}

} // namespace ostrolen
