#pragma once
// The program's one doorway to its cryptographic library (OpenSSL 3 here): the error class
// that turns a failed call into a readable Czech message with the system's own error text,
// and Base64 text in the form the suite writes it.
#include "platform/Exception.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace ostrolen {

class ECryptException : public Exception {
public:
    // Takes the error of the call that just failed: the oldest entry of OpenSSL's error
    // queue when there is one (the queue is then cleared), else errno. Create it right after
    // the failing call.
    ECryptException(const std::string& aMsg, const std::string& aFunc);
    // Takes the given code; the message is aMsg, CR LF LF and the system text of the code.
    ECryptException(const std::string& aMsg, const std::string& aFunc, uint32_t aError);

    // For a failure the platform reports with a code of its own (certificate not found, wrong
    // PFX password, no private key ...): that code in the usual message, with the text of
    // OpenSSL's pending error as the system text, else aFallbackText. Clears OpenSSL's queue.
    static ECryptException WithCode(const std::string& aMsg, const std::string& aFunc, uint32_t aError,
                                    const std::string& aFallbackText = {});

    uint32_t Error() const { return FError; }
    const std::string& Function() const { return FFunction; }

    // The message of the first constructor for a given code, without reading any error
    // state (used by both constructors and by the tests).
    static std::string FormatMessage(const std::string& aMsg, const std::string& aFunc, uint32_t aError);
    // The same with the given system text.
    static std::string FormatMessage(const std::string& aMsg, const std::string& aFunc, uint32_t aError,
                                     const std::string& aSystemText);

private:
    ECryptException(const std::string& aMsg, const std::string& aFunc, uint32_t aError, bool aFormatted);
    struct Preformatted {};
    ECryptException(Preformatted, const std::string& aMessage, const std::string& aFunc, uint32_t aError);
    uint32_t FError;
    std::string FFunction;
};

// The system's text for an error code, at most 256 characters, empty when there is none.
// Codes that carry an OpenSSL library number are OpenSSL errors; others are errno values.
std::string SystemErrorText(uint32_t aError);

// Base64 (RFC 4648 alphabet, "=" padding) broken into lines of 64 characters, every line,
// the last included, ended by CR LF. No data gives empty text.
std::string ToBase64(const void* aData, size_t aSize);

} // namespace ostrolen
