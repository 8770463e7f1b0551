/*
 * Builds a libzip source whose bytes are already a finished zip entry. CreatePkwareSource reads
 * the file once for its size, CRC-32 and mtime, then hands libzip a callback over a heap State
 * that the source owns. On each open the State restarts the cipher from the password, and Read
 * pulls pieces from Produce: first the 12-byte encryption header, then the file in deflate stored
 * blocks, each encrypted in place by TPkwareCipher. The CRC tables serve both Crc32 and the
 * cipher's key updates. PkwareStoredSize gives the exact length Read delivers, which the STAT
 * reply reports.
 */
#include "backup/PkwareSource.hpp"

#include "platform/Exception.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace ostrolen {

namespace {

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// Eight 256-entry tables, built once on first use as a function-local static. x[0] is the bytewise
// CRC table, and x[k][n] is the CRC state of byte n followed by k zero bytes, which lets Crc32
// fold eight bytes per step.
const Tables& CrcTables() {
    static const Tables t = [] {
        Tables x{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            x[0][n] = c;
        }
        for (size_t k = 1; k < 8; ++k)
            for (size_t n = 0; n < 256; ++n)
                x[k][n] = (x[k - 1][n] >> 8) ^ x[0][x[k - 1][n] & 0xFF];
        return x;
    }();
    return t;
}

constexpr size_t kBlock = 65535; // the largest deflate stored block

// Per-entry state of one source, created by CreatePkwareSource and deleted on ZIP_SOURCE_FREE;
// size, crc and mtime are fixed at creation, and Open resets the rest.
struct State {
    std::string path;
    std::string password;
    uint64_t size = 0;
    uint32_t crc = 0;
    time_t mtime = 0;
    UniqueFd fd;
    TPkwareCipher cipher{""};
    // Staging buffer for one stored block, 5 header bytes plus up to kBlock data bytes; the
    // 12-byte encryption header fits too.
    std::vector<unsigned char> out = std::vector<unsigned char>(5 + kBlock);
    // out[outPos, outLen) is the part of the current piece not yet handed to libzip.
    size_t outPos = 0, outLen = 0;
    uint64_t remaining = 0;
    bool headerDone = false, finalDone = false;
    zip_error_t error;

    State() { zip_error_init(&error); }
    ~State() { zip_error_fini(&error); }

    bool Fail(int zipError, int sysError) {
        zip_error_set(&error, zipError, sysError);
        return false;
    }

    bool Open() {
        fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) return Fail(ZIP_ER_OPEN, errno);
        // A fresh cipher and a new random header on every open, so a reopened source yields a
        // complete entry again.
        cipher = TPkwareCipher(password);
        outPos = outLen = 0;
        remaining = size;
        headerDone = finalDone = false;
        return true;
    }

    // Fills `out` with the next piece of the entry; false on an error.
    bool Produce() {
        outPos = 0;
        if (!headerDone) {
            // Eleven random bytes and the CRC's high byte, which unzip checks the password by.
            if (RAND_bytes(out.data(), 11) != 1) return Fail(ZIP_ER_INTERNAL, 0);
            out[11] = static_cast<unsigned char>(crc >> 24);
            outLen = 12;
            headerDone = true;
        } else {
            // Reads only the size measured at creation, so bytes appended since then are left out.
            size_t n = static_cast<size_t>(std::min<uint64_t>(remaining, kBlock));
            size_t got = 0;
            while (got < n) {
                ssize_t r = ::read(fd.Get(), out.data() + 5 + got, n - got);
                if (r < 0 && errno == EINTR) continue;
                if (r < 0) return Fail(ZIP_ER_READ, errno);
                if (r == 0) return Fail(ZIP_ER_INCONS, 0); // the file shrank since its CRC was taken
                got += static_cast<size_t>(r);
            }
            remaining -= n;
            // An empty file still gets one block: with remaining 0, n is 0, and the only block is
            // a final one of length 0, which matches PkwareStoredSize(0) = 17.
            bool final = remaining == 0;
            out[0] = final ? 1 : 0; // BFINAL, BTYPE 00 (stored), byte-aligned
            // LEN then its complement NLEN, both little-endian: for n = 1 these four bytes are 01
            // 00 FE FF, for n = 65535 they are FF FF 00 00.
            out[1] = static_cast<unsigned char>(n & 0xFF);
            out[2] = static_cast<unsigned char>(n >> 8);
            out[3] = static_cast<unsigned char>(~n & 0xFF);
            out[4] = static_cast<unsigned char>((~n >> 8) & 0xFF);
            outLen = 5 + n;
            finalDone = final;
        }
        // Encrypts the block header and data together in place; the keys carry over from piece to
        // piece, so pieces must be encrypted in the order they are read.
        cipher.Encrypt(out.data(), outLen);
        return true;
    }

    // Copies across as many pieces as needed. It returns fewer than len only once the final block
    // is drained, and 0 after that, which libzip takes as the end of the data.
    zip_int64_t Read(unsigned char* data, zip_uint64_t len) {
        zip_uint64_t done = 0;
        while (done < len) {
            if (outPos == outLen) {
                if (headerDone && finalDone) break;
                if (!Produce()) return -1;
            }
            size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, outLen - outPos));
            std::memcpy(data + done, out.data() + outPos, n);
            outPos += n;
            done += n;
        }
        return static_cast<zip_int64_t>(done);
    }
};

zip_int64_t Callback(void* userdata, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* s = static_cast<State*>(userdata);
    switch (cmd) {
    case ZIP_SOURCE_OPEN:
        return s->Open() ? 0 : -1;
    case ZIP_SOURCE_READ:
        return s->Read(static_cast<unsigned char*>(data), len);
    case ZIP_SOURCE_CLOSE:
        s->fd.Reset();
        return 0;
    case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD |
                    ZIP_STAT_ENCRYPTION_METHOD | ZIP_STAT_MTIME;
        st->size = s->size;
        // Must equal the byte count Read delivers, since libzip records it as the entry's
        // compressed size.
        st->comp_size = PkwareStoredSize(s->size);
        st->crc = s->crc;
        st->comp_method = ZIP_CM_DEFLATE;
        st->encryption_method = ZIP_EM_TRAD_PKWARE;
        st->mtime = s->mtime;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, len);
    case ZIP_SOURCE_FREE:
        // The source owns the State, so it is freed here and nowhere else once the source exists.
        delete s;
        return 0;
    case ZIP_SOURCE_SUPPORTS:
        // Any command outside this set reaches the default case and fails with ZIP_ER_OPNOTSUPP.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                              ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

} // namespace

// Slicing-by-8: each step XORs the running CRC into the first four of eight bytes and looks all
// eight up at once. The first byte goes through t[7] because seven bytes follow it, and the last
// through t[0]; memcpy allows unaligned input. The 0 to 7 leftover bytes go bytewise. The
// inversion before and after lets calls chain: Crc32(Crc32(0, a, n), b, m) is the CRC of a
// followed by b.
uint32_t Crc32(uint32_t aCrc, const unsigned char* p, size_t n) {
    const Tables& t = CrcTables();
    uint32_t c = ~aCrc;
    while (n >= 8) {
        uint32_t a, b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + 4, 4);
        a ^= c;
        c = t[7][a & 0xFF] ^ t[6][(a >> 8) & 0xFF] ^ t[5][(a >> 16) & 0xFF] ^ t[4][a >> 24] ^ t[3][b & 0xFF] ^
            t[2][(b >> 8) & 0xFF] ^ t[1][(b >> 16) & 0xFF] ^ t[0][b >> 24];
        p += 8;
        n -= 8;
    }
    while (n--)
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return ~c;
}

// Starts from the fixed initial keys and feeds each password byte through the key update; an empty
// password leaves the initial keys.
TPkwareCipher::TPkwareCipher(const std::string& aPassword) {
    for (unsigned char c : aPassword)
        Update(c);
}

void TPkwareCipher::Update(unsigned char c) {
    const auto& t = CrcTables()[0];
    k0 = (k0 >> 8) ^ t[(k0 ^ c) & 0xFF];
    k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
    k2 = (k2 >> 8) ^ t[(k2 ^ (k1 >> 24)) & 0xFF];
}

unsigned char TPkwareCipher::StreamByte() const {
    uint32_t t = (k2 | 2) & 0xFFFF;
    return static_cast<unsigned char>((t * (t ^ 1)) >> 8);
}

namespace {

// The cipher's three keys in locals: written through an unsigned char pointer, members would be
// stored and reloaded for every byte (the compiler must assume the buffer aliases them).
template <bool Encrypting>
void PkwareRun(uint32_t& aK0, uint32_t& aK1, uint32_t& aK2, unsigned char* b, size_t n) {
    const auto& t = CrcTables()[0];
    uint32_t k0 = aK0, k1 = aK1, k2 = aK2;
    for (size_t i = 0; i < n; ++i) {
        const uint32_t s = (k2 | 2) & 0xFFFF;
        const auto key = static_cast<unsigned char>((s * (s ^ 1)) >> 8);
        // The keys are updated with the plaintext in both directions, read before the overwrite
        // when encrypting and after it when decrypting, so both sides produce the same key stream.
        const unsigned char plain = Encrypting ? b[i] : static_cast<unsigned char>(b[i] ^ key);
        b[i] = static_cast<unsigned char>(b[i] ^ key);
        k0 = (k0 >> 8) ^ t[(k0 ^ plain) & 0xFF];
        k1 = (k1 + (k0 & 0xFF)) * 134775813u + 1;
        k2 = (k2 >> 8) ^ t[(k2 ^ (k1 >> 24)) & 0xFF];
    }
    aK0 = k0;
    aK1 = k1;
    aK2 = k2;
}

} // namespace

void TPkwareCipher::Encrypt(unsigned char* b, size_t n) {
    PkwareRun<true>(k0, k1, k2, b, n);
}

void TPkwareCipher::Decrypt(unsigned char* b, size_t n) {
    PkwareRun<false>(k0, k1, k2, b, n);
}

// Examples: 0 bytes gives 12 + 0 + 5 = 17, one empty block; 65535 gives 12 + 65535 + 5 = 65552;
// 65536 needs two blocks and gives 12 + 65536 + 10 = 65558.
uint64_t PkwareStoredSize(uint64_t aSize) {
    uint64_t blocks = aSize == 0 ? 1 : (aSize + kBlock - 1) / kBlock;
    return 12 + aSize + 5 * blocks;
}

zip_source* CreatePkwareSource(zip* aZip, const std::string& aPath, const std::string& aPassword) {
    // Until release, any exception frees the State through the unique_ptr; the file is read in 1
    // MiB pieces with EINTR retried.
    auto s = std::make_unique<State>();
    s->path = aPath;
    s->password = aPassword;
    UniqueFd fd(::open(aPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) throw Exception("Nelze otevřít " + aPath + ": " + std::strerror(errno));
    struct stat st {};
    ::fstat(fd.Get(), &st);
    s->mtime = st.st_mtime;
    std::vector<unsigned char> buf(1 << 20);
    uint32_t crc = 0;
    uint64_t size = 0;
    for (;;) {
        ssize_t r = ::read(fd.Get(), buf.data(), buf.size());
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            throw Exception("Chyba čtení " + aPath + ": " + std::strerror(e));
        }
        if (r == 0) break;
        crc = Crc32(crc, buf.data(), static_cast<size_t>(r));
        size += static_cast<uint64_t>(r);
    }
    // Closes this descriptor; Open reopens the path when libzip starts reading, so the file is
    // read twice in all.
    fd.Reset();
    s->crc = crc;
    s->size = size;
    zip_source_t* src = zip_source_function(aZip, Callback, s.get());
    if (!src) throw Exception("Nelze přidat " + aPath + " do archivu: " + zip_strerror(aZip));
    s.release(); // freed by the source (ZIP_SOURCE_FREE)
    return src;
}

} // namespace ostrolen
