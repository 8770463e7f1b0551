#pragma once
// AES-256-CBC encryption of whole files, streamed in blocks (never the whole file in memory).
// The output is the bare cipher text with PKCS#7 padding, no header and no IV: the form that
// `openssl enc -aes-256-cbc -K <key> -iv <iv>` reads and writes.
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

// Encrypts aInFile into aOutFile (created or truncated) and flushes aOutFile to disk.
// Raises ECryptException (OpenSSL failures) or ostrolen::Exception (file failures).
void AesCbcEncryptFile(const std::string& aInFile, const std::string& aOutFile, const TAesKey& aKey);
// The reverse; a wrong key or a damaged file raises (bad padding).
void AesCbcDecryptFile(const std::string& aInFile, const std::string& aOutFile, const TAesKey& aKey);

} // namespace ostrolen
