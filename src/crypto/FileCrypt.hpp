#pragma once
// AES-256-CBC encryption of whole files, streamed in blocks (never the whole file in memory).
// The output is the bare cipher text with PKCS#7 padding, no header and no IV: the form that
// `openssl enc -aes-256-cbc -K <key> -iv <iv>` reads and writes.
#include "crypto/OpenSsl.hpp"

#include <array>
#include <cstdint>
#include <string>

namespace ostrolen {

struct TAesKey {
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 16> iv{};
};

// Key and IV from hexadecimal texts (64 and 32 digits). Raises ECryptException on bad text.
TAesKey AesKeyFromHex(const std::string& aKeyHex, const std::string& aIvHex);

// The cipher as a stream, for writers that produce the plain text piece by piece. Update
// writes at most aSize + 16 bytes to aOut and returns how many; Final (once, at the end)
// writes the padded last block (at most 16 bytes). Raises ECryptException.
class TAesCbcStream {
public:
    TAesCbcStream(const TAesKey& aKey, bool aEncrypt);
    size_t Update(const unsigned char* aIn, size_t aSize, unsigned char* aOut);
    size_t Final(unsigned char* aOut);

private:
    openssl::CipherCtxPtr FCtx;
    const char* FFunction;
};

// Encrypts aInFile into aOutFile (created or truncated) and flushes aOutFile to disk.
// Raises ECryptException (OpenSSL failures) or ostrolen::Exception (file failures).
void AesCbcEncryptFile(const std::string& aInFile, const std::string& aOutFile, const TAesKey& aKey);
// The reverse, without the flush (its output is a working copy); a wrong key or a damaged
// file raises (bad padding).
void AesCbcDecryptFile(const std::string& aInFile, const std::string& aOutFile, const TAesKey& aKey);

} // namespace ostrolen
