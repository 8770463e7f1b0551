/*
 * Builds the messages of ECryptException and the helpers behind them. A failed call's code comes
 * from OpenSSL's error queue or from errno, SystemErrorText turns it into text, Utf8Prefix cuts
 * that text to 256 characters, and FormatMessage sets it into a fixed Czech sentence. WithCode
 * lets a caller report a code of its own while still taking the text of OpenSSL's pending error.
 * ToBase64 encodes through OpenSSL in 48-byte pieces.
 */
#include "crypto/CryptLib.hpp"

#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace ostrolen {

namespace {

// After the oldest entry is taken, the rest of the queue is emptied, so a later failure cannot
// report this one's leftovers. With an empty queue, errno is used instead.
uint32_t TakeLastError() {
    unsigned long e = ERR_get_error();
    if (e != 0) {
        ERR_clear_error();
        return static_cast<uint32_t>(e);
    }
    return static_cast<uint32_t>(errno);
}

// Counts code points, not bytes, so a multi-byte character is never split. The length comes from
// the lead byte (110xxxxx two, 1110xxxx three, 11110xxx four), and any other byte counts as one.
// The std::min keeps the cut inside the string when a final sequence is shorter than its lead byte
// claims.
std::string Utf8Prefix(const std::string& s, size_t maxChars) {
    size_t chars = 0, i = 0;
    while (i < s.size() && chars < maxChars) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
        i += len;
        ++chars;
    }
    return s.substr(0, std::min(i, s.size()));
}

} // namespace

std::string SystemErrorText(uint32_t aError) {
    if (aError == 0) return {};
    std::string text;
    // A nonzero library field without the system flag marks an OpenSSL code. Everything else is an
    // errno value, either packed under ERR_SYSTEM_FLAG (unpacked with ERR_SYSTEM_MASK) or passed
    // as it is.
    if (ERR_GET_LIB(aError) != 0 && !(aError & ERR_SYSTEM_FLAG)) {
        const char* r = ERR_reason_error_string(aError);
        if (r) {
            const char* lib = ERR_lib_error_string(aError);
            text = lib ? std::string(lib) + ": " + r : std::string(r);
        }
    } else {
        int code = (aError & ERR_SYSTEM_FLAG) ? static_cast<int>(aError & ERR_SYSTEM_MASK)
                                              : static_cast<int>(aError);
        const char* d = ::strerrordesc_np(code);
        if (d) text = d;
    }
    return Utf8Prefix(text, 256);
}

std::string ECryptException::FormatMessage(const std::string& aMsg, const std::string& aFunc,
                                           uint32_t aError) {
    return FormatMessage(aMsg, aFunc, aError, SystemErrorText(aError));
}

std::string ECryptException::FormatMessage(const std::string& aMsg, const std::string& aFunc, uint32_t aError,
                                           const std::string& aSystemText) {
    const std::string text = Utf8Prefix(aSystemText, 256);
    // With text T for code 2 the result is aMsg, CR LF LF, then "Volání funkce F skončilo s chybou
    // T (2)". Without text only the bare code follows.
    std::string m = aMsg + "\r\n\n" + "Volání funkce " + aFunc + " skončilo s chybou ";
    if (!text.empty()) m += text + " (";
    // Codes with the top bit set, such as 0x80090003, are written as eight upper-case hex digits
    // (80090003), the rest in decimal.
    if (static_cast<int32_t>(aError) < 0) {
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", aError);
        m += hex;
    } else {
        m += std::to_string(aError);
    }
    if (!text.empty()) m += ")";
    return m;
}

ECryptException::ECryptException(const std::string& aMsg, const std::string& aFunc, uint32_t aError,
                                 bool aFormatted)
    : Exception(aFormatted ? FormatMessage(aMsg, aFunc, aError) : aMsg + "\r\n\n" + SystemErrorText(aError)),
      FError(aError), FFunction(aFunc) {}

ECryptException::ECryptException(Preformatted, const std::string& aMessage, const std::string& aFunc,
                                 uint32_t aError)
    : Exception(aMessage), FError(aError), FFunction(aFunc) {}

ECryptException ECryptException::WithCode(const std::string& aMsg, const std::string& aFunc, uint32_t aError,
                                          const std::string& aFallbackText) {
    std::string text = aFallbackText;
    // Only the text of the oldest pending entry is borrowed; aError stays the reported code.
    if (unsigned long e = ERR_peek_error(); e != 0) {
        text = SystemErrorText(static_cast<uint32_t>(e));
        ERR_clear_error();
    }
    return ECryptException(Preformatted{}, FormatMessage(aMsg, aFunc, aError, text), aFunc, aError);
}

ECryptException::ECryptException(const std::string& aMsg, const std::string& aFunc)
    : ECryptException(aMsg, aFunc, TakeLastError(), true) {}

ECryptException::ECryptException(const std::string& aMsg, const std::string& aFunc, uint32_t aError)
    : ECryptException(aMsg, aFunc, aError, false) {}

std::string ToBase64(const void* aData, size_t aSize) {
    if (aSize == 0) return {};
    const auto* p = static_cast<const unsigned char*>(aData);
    std::string out;
    out.reserve((aSize + 2) / 3 * 4 + (aSize / 48 + 1) * 2);
    // 48 input bytes make one line of 64 characters.
    unsigned char line[65];
    for (size_t off = 0; off < aSize; off += 48) {
        size_t n = std::min<size_t>(48, aSize - off);
        // A full 48-byte piece gives exactly 64 characters, and the 65th byte of line takes the
        // NUL that EVP_EncodeBlock appends. For example, 100 bytes give lines of 64, 64 and 8
        // characters.
        int len = EVP_EncodeBlock(line, p + off, static_cast<int>(n));
        if (len < 0) throw ECryptException("Chyba při konverzi do Base64", "CryptBinaryToString");
        out.append(reinterpret_cast<char*>(line), static_cast<size_t>(len));
        out += "\r\n";
    }
    return out;
}

} // namespace ostrolen
