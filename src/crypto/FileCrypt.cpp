#include "crypto/FileCrypt.hpp"

#include "crypto/CryptLib.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <unistd.h>
#include <vector>

namespace ostrolen {

namespace {

struct CtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

class FileFd {
public:
    FileFd(const std::string& path, int flags, mode_t mode = 0600) : path_(path) {
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        if (fd_ < 0) Fail("open");
    }
    ~FileFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileFd(const FileFd&) = delete;
    FileFd& operator=(const FileFd&) = delete;
    size_t Read(unsigned char* buf, size_t n) {
        for (;;) {
            ssize_t r = ::read(fd_, buf, n);
            if (r >= 0) return static_cast<size_t>(r);
            if (errno != EINTR) Fail("read");
        }
    }
    // Fills the buffer unless the file ends first.
    size_t ReadFull(unsigned char* buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            size_t r = Read(buf + got, n - got);
            if (r == 0) break;
            got += r;
        }
        return got;
    }
    void Write(const unsigned char* buf, size_t n) {
        while (n > 0) {
            ssize_t w = ::write(fd_, buf, n);
            if (w < 0) {
                if (errno == EINTR) continue;
                Fail("write");
            }
            buf += w;
            n -= static_cast<size_t>(w);
        }
    }
    void SyncAndClose() {
        if (::fsync(fd_) != 0) Fail("fsync");
        int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) Fail("close");
    }

private:
    [[noreturn]] void Fail(const char* op) {
        int e = errno;
        throw Exception(std::string(op) + " " + path_ + ": " + std::strerror(e));
    }
    std::string path_;
    int fd_ = -1;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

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
    std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter> ctx(EVP_CIPHER_CTX_new());
    const char* fn = encrypt ? "EncryptFile" : "DecryptFile";
    if (!ctx) throw ECryptException("Chyba při šifrování souboru", fn);
    if (EVP_CipherInit_ex2(ctx.get(), EVP_aes_256_cbc(), key.key.data(), key.iv.data(), encrypt ? 1 : 0,
                           nullptr) != 1)
        throw ECryptException("Chyba při šifrování souboru", fn);
    FileFd src(in, O_RDONLY);
    FileFd dst(out, O_WRONLY | O_CREAT | O_TRUNC);
    std::vector<unsigned char> ib(kBlock), ob(kBlock + EVP_MAX_BLOCK_LENGTH);
    for (;;) {
        size_t n = src.Read(ib.data(), ib.size());
        if (n == 0) break;
        int outl = 0;
        if (EVP_CipherUpdate(ctx.get(), ob.data(), &outl, ib.data(), static_cast<int>(n)) != 1)
            throw ECryptException("Chyba při šifrování souboru", fn);
        dst.Write(ob.data(), static_cast<size_t>(outl));
    }
    int outl = 0;
    if (EVP_CipherFinal_ex(ctx.get(), ob.data(), &outl) != 1)
        throw ECryptException("Chyba při šifrování souboru", fn);
    dst.Write(ob.data(), static_cast<size_t>(outl));
    dst.SyncAndClose();
}

} // namespace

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
