/*
 * Builds one private OpenSSL library context per process, with the legacy and default providers
 * loaded. It records either that context or the reason it could not be built. A scoped object can
 * install it as the calling thread's default and put the previous default back afterwards.
 */
#include "crypto/OpenSsl.hpp"

#include <openssl/err.h>

namespace ostrolen::openssl {

// Only the first queued error is read, but the whole queue is cleared so later calls do not report
// stale errors.
std::string WithPendingError(const char* what) {
    char buf[256] = {};
    const unsigned long e = ERR_get_error();
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return std::string(what) + (e ? std::string(": ") + buf : std::string());
}

namespace {

class LegacyHolder {
public:
    LegacyHolder() {
        ctx_.reset(OSSL_LIB_CTX_new());
        if (!ctx_) {
            state_.Failure = WithPendingError("Cannot create the OpenSSL library context");
            return;
        }
        // Each failure returns early with Ctx still null, so callers get Failure rather than a
        // half-built context.
        legacy_.reset(OSSL_PROVIDER_load(ctx_.get(), "legacy"));
        if (!legacy_) {
            state_.Failure = WithPendingError("Cannot load OpenSSL's legacy provider (Blowfish)");
            return;
        }
        // Loading a provider explicitly keeps the default one out unless it is loaded too.
        default_.reset(OSSL_PROVIDER_load(ctx_.get(), "default"));
        if (!default_) {
            state_.Failure = WithPendingError("Cannot load OpenSSL's default provider");
            return;
        }
        state_.Ctx = ctx_.get();
    }
    const LegacyContext& State() const { return state_; }

private:
    // Destroyed in reverse order: providers before their context.
    LibCtxPtr ctx_;
    ProviderPtr legacy_, default_;
    LegacyContext state_;
};

} // namespace

const LegacyContext& Legacy() {
    // Built on the first call with thread-safe static initialisation; a failed build is kept as it
    // is and not retried.
    static const LegacyHolder holder;
    return holder.State();
}

LegacyAsDefault::LegacyAsDefault() {
    // OSSL_LIB_CTX_set0_default returns the old default, which the destructor restores; without a
    // legacy context nothing is swapped and previous_ stays null.
    if (OSSL_LIB_CTX* ctx = Legacy().Ctx) previous_ = OSSL_LIB_CTX_set0_default(ctx);
}

LegacyAsDefault::~LegacyAsDefault() {
    if (previous_) OSSL_LIB_CTX_set0_default(previous_);
}

} // namespace ostrolen::openssl
