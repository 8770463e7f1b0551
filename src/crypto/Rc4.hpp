#pragma once
// RC4 stream encryption under a key derived from a key text: the 16-byte MD5 digest of the
// text's UTF-16LE bytes (no terminator, no salt) is the RC4 key. One object gives one
// continuous keystream, so a file encrypted block by block equals the file encrypted at once.
#include <cstddef>
#include <memory>
#include <string>

namespace ostrolen {

class TRc4Stream {
public:
    TRc4Stream();
    ~TRc4Stream();
    TRc4Stream(const TRc4Stream&) = delete;
    TRc4Stream& operator=(const TRc4Stream&) = delete;

    // Derives the key from the (UTF-8) key text and starts a new keystream. Raises
    // ECryptException "Chyba při šifrování dat" naming the failing step.
    void Prepare(const std::string& aKeyText);
    // Encrypts (or decrypts: RC4 is symmetric) in place; returns the byte count.
    size_t Encrypt(unsigned char* aBuffer, size_t aBlockSize, bool aFinal);
    void Release();
    bool Prepared() const;

private:
    struct Impl;
    std::unique_ptr<Impl> FImpl;
};

// The key text's UTF-16LE bytes.
std::string Utf16LeBytes(const std::string& aUtf8);
// MD5 digest (16 bytes).
std::string Md5(const std::string& aData);

} // namespace ostrolen
