#pragma once
// Owning handles of the OpenSSL objects the suite uses: each one frees its object with the
// library's own function on every path.
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <string>

namespace ostrolen::openssl {

template <class T, void (*Free)(T*)> struct Deleter {
    void operator()(T* p) const noexcept {
        if (p) Free(p);
    }
};

template <class T, void (*Free)(T*)> using Handle = std::unique_ptr<T, Deleter<T, Free>>;

inline void UnloadProvider(OSSL_PROVIDER* p) {
    OSSL_PROVIDER_unload(p);
}
inline void FreeBio(BIO* b) {
    BIO_free_all(b);
}
// A stack of certificates goes together with the certificates on it.
inline void FreeX509Stack(STACK_OF(X509) * s) {
    sk_X509_pop_free(s, X509_free);
}

using LibCtxPtr = Handle<OSSL_LIB_CTX, OSSL_LIB_CTX_free>;
using ProviderPtr = Handle<OSSL_PROVIDER, UnloadProvider>;
using CipherPtr = Handle<EVP_CIPHER, EVP_CIPHER_free>;
using CipherCtxPtr = Handle<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdPtr = Handle<EVP_MD, EVP_MD_free>;
using MdCtxPtr = Handle<EVP_MD_CTX, EVP_MD_CTX_free>;
using PkeyPtr = Handle<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = Handle<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using X509Ptr = Handle<X509, X509_free>;
using BioPtr = Handle<BIO, FreeBio>;
using Pkcs12Ptr = Handle<PKCS12, PKCS12_free>;
using X509StackPtr = Handle<STACK_OF(X509), FreeX509Stack>;

// The process's library context for the old algorithms (RC4, Blowfish, the RC2 of old PFX
// files): OpenSSL 3 keeps them in its legacy provider, which is loaded here beside the default
// one, in a context of our own, so the default context of the process stays as OpenSSL sets
// it up. Made at first use and kept for the life of the process.
// `what`, followed by the text of OpenSSL's oldest pending error when there is one; the
// error queue is cleared.
std::string WithPendingError(const char* what);

struct LegacyContext {
    // nullptr when the context could not be made; Failure then says why.
    OSSL_LIB_CTX* Ctx = nullptr;
    std::string Failure;
};
const LegacyContext& Legacy();

// Makes the legacy context the calling thread's default for the life of the object, for the
// OpenSSL calls that take no library context (reading a PKCS #12 file). Throws nothing: when
// the context is missing, the thread's default stays.
class LegacyAsDefault {
public:
    LegacyAsDefault();
    ~LegacyAsDefault();
    LegacyAsDefault(const LegacyAsDefault&) = delete;
    LegacyAsDefault& operator=(const LegacyAsDefault&) = delete;

private:
    OSSL_LIB_CTX* previous_ = nullptr;
};

} // namespace ostrolen::openssl
