/*
 * Streams a file through AES-256-CBC. Run opens input and output, feeds 1 MiB pieces through a
 * TAesCbcStream, writes what each Update returns and then the block from Final. TAesCbcStream
 * wraps one OpenSSL cipher context whose direction is fixed at construction; Update may be called
 * any number of times, and Final once after them. FromHex turns hex key text into TAesKey and
 * accepts only text of the exact length made of hex digits.
 */
#include "crypto/FileCrypt.hpp"

#include "crypto/CryptLib.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace ostrolen {

namespace {

[[noreturn]] void FailFile(const char* op, const std::string& path) {
    int e = errno;
    throw Exception(std::string(op) + " " + path + ": " + std::strerror(e));
}

UniqueFd OpenFile(const std::string& path, int flags) {
    // A newly created file gets mode 0600, so the plain or cipher text it receives is readable by
    // its owner only.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC, 0600));
    if (!fd) FailFile("open", path);
    return fd;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads two digits per byte, high digit first, in either case: "0aFF" gives 0x0A, 0xFF. Any length
// other than 2N (64 for the key, 32 for the IV) is refused before a byte is read.
template <size_t N> void FromHex(const std::string& hex, std::array<unsigned char, N>& out) {
    if (hex.size() != 2 * N) throw ECryptException("Chybný klíč šifrování", "SetEncodedKey", 22);
    for (size_t i = 0; i < N; ++i) {
        int h = HexDigit(hex[2 * i]), l = HexDigit(hex[2 * i + 1]);
        if (h < 0 || l < 0) throw ECryptException("Chybný klíč šifrování", "SetEncodedKey", 22);
        out[i] = static_cast<unsigned char>(h * 16 + l);
    }
}

constexpr size_t kBlock = 1 << 20;

void Run(const std::string& in, const std::string& out, const TAesKey& key, bool encrypt) {
    // The cipher is set up and the input opened before the output, so a failure at either step
    // leaves an existing output file untouched.
    TAesCbcStream cipher(key, encrypt);
    UniqueFd src = OpenFile(in, O_RDONLY);
    UniqueFd dst = OpenFile(out, O_WRONLY | O_CREAT | O_TRUNC);
    // Update can return up to one block more than it was given, hence the extra
    // EVP_MAX_BLOCK_LENGTH in the output buffer.
    std::vector<unsigned char> ib(kBlock), ob(kBlock + EVP_MAX_BLOCK_LENGTH);
    for (;;) {
        ssize_t n = ReadFull(src.Get(), ib.data(), ib.size());
        if (n < 0) FailFile("read", in);
        if (n == 0) break;
        size_t outl = cipher.Update(ib.data(), static_cast<size_t>(n), ob.data());
        if (!WriteAll(dst.Get(), ob.data(), outl)) FailFile("write", out);
    }
    // Encrypting a 100-byte file writes 96 bytes from Update and 16 from Final, 112 in all. A
    // 96-byte file also gives 112, because it gets a whole block of padding. When decrypting, the
    // last block is held back until Final, which checks and strips the padding.
    size_t outl = cipher.Final(ob.data());
    if (!WriteAll(dst.Get(), ob.data(), outl)) FailFile("write", out);
    // An encrypted file is a backup and must reach the disk; a decrypted one is a temporary
    // working copy that is read back at once.
    if (encrypt && ::fsync(dst.Get()) != 0) FailFile("fsync", out);
    // The close is checked because a write error can first show up there.
    if (dst.Close() != 0) FailFile("close", out);
}

} // namespace

TAesCbcStream::TAesCbcStream(const TAesKey& aKey, bool aEncrypt)
    : FCtx(EVP_CIPHER_CTX_new()), FFunction(aEncrypt ? "EncryptFile" : "DecryptFile") {
    if (!FCtx) throw ECryptException("Chyba při šifrování souboru", FFunction);
    if (EVP_CipherInit_ex2(FCtx.get(), EVP_aes_256_cbc(), aKey.key.data(), aKey.iv.data(), aEncrypt ? 1 : 0,
                           nullptr) != 1)
        throw ECryptException("Chyba při šifrování souboru", FFunction);
}

size_t TAesCbcStream::Update(const unsigned char* aIn, size_t aSize, unsigned char* aOut) {
    size_t total = 0;
    // EVP counts in int: large pieces go in slices.
    constexpr size_t kSlice = static_cast<size_t>(INT_MAX) & ~size_t{15};
    while (aSize > 0) {
        const size_t n = std::min(aSize, kSlice);
        int outl = 0;
        if (EVP_CipherUpdate(FCtx.get(), aOut + total, &outl, aIn, static_cast<int>(n)) != 1)
            throw ECryptException("Chyba při šifrování souboru", FFunction);
        total += static_cast<size_t>(outl);
        aIn += n;
        aSize -= n;
    }
    return total;
}

size_t TAesCbcStream::Final(unsigned char* aOut) {
    int outl = 0;
    if (EVP_CipherFinal_ex(FCtx.get(), aOut, &outl) != 1)
        throw ECryptException("Chyba při šifrování souboru", FFunction);
    return static_cast<size_t>(outl);
}

TAesKey AesKeyFromHex(const std::string& aKeyHex, const std::string& aIvHex) {
    TAesKey k;
    FromHex(aKeyHex, k.key);
    FromHex(aIvHex, k.iv);
    return k;
}

void AesCbcEncryptFile(const std::string& aInFile, const std::string& aOutFile, const TAesKey& aKey) {
    Run(aInFile, aOutFile, aKey, true);
}

void AesCbcDecryptFile(const std::string& aInFile, const std::string& aOutFile, const TAesKey& aKey) {
    Run(aInFile, aOutFile, aKey, false);
}

} // namespace ostrolen
