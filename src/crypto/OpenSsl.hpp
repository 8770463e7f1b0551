#pragma once
// Owning handles of the OpenSSL objects the suite uses: each one frees its object with the
// library's own function on every path.
#include <memory>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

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

} // namespace ostrolen::openssl
