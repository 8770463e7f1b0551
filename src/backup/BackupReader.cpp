/*
 * Presents a backup file as readable entries through stacked layers. The constructor opens the
 * file and picks keys from its first 16 bytes. FPlain becomes a TRawText when the content is
 * recognised directly, or a TAesText that decrypts CBC blocks on demand from any offset. With an
 * RC4 key and still unknown content, the whole plain text is decrypted into a temporary file,
 * which becomes FPlain. For a zip, ReadCentralDirectory fills FEntries; otherwise the one entry is
 * the whole plain text. Streams from Open read through cursors on FPlain and refer to the reader,
 * so the reader must outlive them.
 */
#include "backup/BackupReader.hpp"

#include "backup/Deflate.hpp"
#include "backup/PkwareSource.hpp"
#include "crypto/OpenSsl.hpp"
#include "crypto/Rc4.hpp"
#include "platform/Exception.hpp"
#include "platform/TempFile.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace ostrolen {

namespace {

// Size of the read buffers, and of how much cipher text TAesCursor decrypts at a time.
constexpr size_t kChunk = 1 << 20;

// Little-endian field readers; callers check the bounds.
uint16_t Get16(const unsigned char* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const unsigned char* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const unsigned char* p) {
    return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// Reads errno, so it must be called before anything else can change it.
std::string SysError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// pread until aSize bytes or the end; -1 on an error.
ssize_t PreadFull(int fd, unsigned char* p, size_t n, uint64_t off) {
    // Retries on EINTR. A count below n therefore means the end of the file was reached.
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::pread(fd, p + got, n - got, static_cast<off_t>(off + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// A file as it is.
class TRawText : public TPlainText {
public:
    // The descriptor is borrowed; the reader keeps it open in FFds.
    TRawText(int aFd, std::string aPath, uint64_t aSize) : FFd(aFd), FPath(std::move(aPath)), FSize(aSize) {}
    uint64_t Size() const override { return FSize; }
    std::unique_ptr<TCursor> Open(uint64_t aOffset) const override {
        // Each cursor keeps its own position and reads with pread, so several cursors on one
        // descriptor do not disturb each other.
        struct C : TCursor {
            const TRawText& t;
            uint64_t pos;
            C(const TRawText& a, uint64_t o) : t(a), pos(o) {}
            size_t Read(unsigned char* b, size_t n) override {
                // Reads are clamped to the size from fstat, so bytes appended later are never
                // returned.
                n = static_cast<size_t>(std::min<uint64_t>(n, t.FSize > pos ? t.FSize - pos : 0));
                ssize_t r = PreadFull(t.FFd, b, n, pos);
                if (r < 0) throw Exception(SysError("Chyba čtení zálohy", t.FPath));
                pos += static_cast<uint64_t>(r);
                return static_cast<size_t>(r);
            }
        };
        return std::make_unique<C>(*this, aOffset);
    }

private:
    int FFd;
    std::string FPath;
    uint64_t FSize;
};

// The plain text below AES-256-CBC with PKCS#7 padding; the cipher text starts at FStart.
class TAesText : public TPlainText {
public:
    TAesText(int aFd, std::string aPath, uint64_t aFileSize, uint64_t aStart, const TAesKey& aKey)
        : FFd(aFd), FPath(std::move(aPath)), FStart(aStart), FKey(aKey) {
        const uint64_t cipher = aFileSize - aStart;
        // The cipher text must be at least one whole block and a multiple of 16. Bad lets the
        // constructor's caller try another reading of the file.
        if (aFileSize < aStart + 16 || cipher % 16 != 0) throw Bad();
        FCipherSize = cipher;
        // The last block tells the padding, and so the length of the plain text.
        unsigned char last[16];
        // Decrypting the last block needs the block before it as IV, which OpenAt handles.
        auto c = OpenAt(cipher - 16);
        if (c->ReadBlocks(last, 16) != 16) throw Bad();
        // PKCS#7: padding of 5 means the last five bytes are each 5, and FSize is then cipher - 5.
        const unsigned pad = last[15];
        if (pad < 1 || pad > 16) throw Bad();
        for (unsigned i = 16 - pad; i < 16; ++i)
            if (last[i] != pad) throw Bad();
        FSize = cipher - pad;
    }
    // Thrown only by the constructor, when the layout or padding does not fit.
    struct Bad {};
    uint64_t Size() const override { return FSize; }

    class TAesCursor : public TCursor {
    public:
        TAesCursor(const TAesText& t, uint64_t aBlock, size_t aSkip) : T(t), Pos(aBlock), Skip(aSkip) {
            unsigned char iv[16];
            // CBC lets decryption start at any block: block 0 uses the key's IV, and every later
            // block uses the cipher block before it.
            if (aBlock == 0) {
                std::memcpy(iv, t.FKey.iv.data(), 16);
            } else if (PreadFull(t.FFd, iv, 16, t.FStart + aBlock - 16) != 16) {
                throw Exception(SysError("Chyba čtení zálohy", t.FPath));
            }
            Ctx.reset(EVP_CIPHER_CTX_new());
            if (!Ctx || EVP_DecryptInit_ex(Ctx.get(), EVP_aes_256_cbc(), nullptr, t.FKey.key.data(), iv) != 1)
                throw Exception("Chyba při dešifrování zálohy " + t.FPath);
            // Padding is not stripped by OpenSSL; the padding bytes come through and Read cuts
            // them at FSize.
            EVP_CIPHER_CTX_set_padding(Ctx.get(), 0);
        }
        // Decrypts whole blocks from the cursor on (padding included).
        size_t ReadBlocks(unsigned char* b, size_t n) {
            // Rounds n down to whole blocks and to the cipher text left. An n below 16 reads
            // nothing.
            n = static_cast<size_t>(std::min<uint64_t>(n & ~size_t{15}, T.FCipherSize - Pos));
            if (In.size() < n) In.resize(n);
            ssize_t r = PreadFull(T.FFd, In.data(), n, T.FStart + Pos);
            if (r < 0) throw Exception(SysError("Chyba čtení zálohy", T.FPath));
            // A short read here means the file shrank after fstat.
            if (static_cast<size_t>(r) != n)
                throw Exception("Záloha " + T.FPath + " se během čtení zkrátila");
            int out = 0;
            if (EVP_DecryptUpdate(Ctx.get(), b, &out, In.data(), static_cast<int>(n)) != 1)
                throw Exception("Chyba při dešifrování zálohy " + T.FPath);
            Pos += n;
            return static_cast<size_t>(out);
        }
        size_t Read(unsigned char* b, size_t n) override {
            while (BufPos == BufLen) {
                // Loops until a buffer has bytes left after Skip, or the cipher text ends.
                if (Pos >= T.FCipherSize) return 0;
                const uint64_t plainPos = Pos;
                if (Buf.size() < kChunk) Buf.resize(kChunk);
                const size_t got = ReadBlocks(Buf.data(), kChunk);
                if (got == 0) return 0;
                // Only plain text: the padding at the end goes.
                BufLen =
                    static_cast<size_t>(std::min<uint64_t>(got, T.FSize > plainPos ? T.FSize - plainPos : 0));
                // Skip applies only to the first buffer after opening.
                BufPos = std::min(Skip, BufLen);
                Skip -= BufPos;
            }
            const size_t m = std::min(n, BufLen - BufPos);
            std::memcpy(b, Buf.data() + BufPos, m);
            BufPos += m;
            return m;
        }
        const TAesText& T;
        uint64_t Pos; // of the next cipher block, relative to FStart
        size_t Skip;  // plain bytes still to drop from the next block read
        openssl::CipherCtxPtr Ctx;
        std::vector<unsigned char> In, Buf;
        size_t BufPos = 0, BufLen = 0;
    };
    std::unique_ptr<TAesCursor> OpenAt(uint64_t aOffset) const {
        // Rounds down to the block boundary and skips the rest: offset 37 starts at block 32 and
        // drops 5 bytes.
        return std::make_unique<TAesCursor>(*this, aOffset & ~uint64_t{15},
                                            static_cast<size_t>(aOffset & 15));
    }
    std::unique_ptr<TCursor> Open(uint64_t aOffset) const override { return OpenAt(aOffset); }

private:
    int FFd;
    std::string FPath;
    uint64_t FStart, FCipherSize = 0, FSize = 0;
    TAesKey FKey;
};

} // namespace

// Opens a fresh cursor each time. Returns false when the text ends before aSize bytes.
bool TPlainText::ReadAt(uint64_t aOffset, unsigned char* aBuffer, size_t aSize) const {
    auto c = Open(aOffset);
    size_t got = 0;
    while (got < aSize) {
        size_t r = c->Read(aBuffer + got, aSize - got);
        if (r == 0) return false;
        got += r;
    }
    return true;
}

namespace {

struct TOpenFile {
    UniqueFd fd;
    uint64_t size = 0;
};

// Both the constructor and ReadCentralDirectory use the size taken here; the descriptor stays open
// for the reader's lifetime.
TOpenFile OpenRegular(const std::string& aPath) {
    TOpenFile f;
    // Never blocks on a FIFO; only a regular file is read.
    f.fd.Reset(::open(aPath.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!f.fd) throw Exception(SysError("Nelze otevřít zálohu", aPath));
    struct stat st {};
    if (::fstat(f.fd.Get(), &st) != 0) throw Exception(SysError("Nelze číst zálohu", aPath));
    if (!S_ISREG(st.st_mode)) throw Exception("Záloha " + aPath + " není obyčejný soubor");
    f.size = static_cast<uint64_t>(st.st_size);
    return f;
}

std::string StartOf(const TPlainText& t, size_t n) {
    // Shorter than n when the plain text itself is shorter.
    std::string s(static_cast<size_t>(std::min<uint64_t>(n, t.Size())), '\0');
    if (!s.empty()) t.ReadAt(0, reinterpret_cast<unsigned char*>(s.data()), s.size());
    return s;
}

} // namespace

TBackupReader::~TBackupReader() {
    // FPlain is released first, then the temporary RC4 copy is deleted by name.
    FPlain.reset();
    if (!FRc4Copy.empty()) RemoveTempFile(FRc4Copy);
}

TBackupReader::TBackupReader(std::string aPath, const std::string& aKeyFile, const std::string& aPassword,
                             const std::string& aRc4Key)
    : FPath(std::move(aPath)) {
    auto file = std::make_unique<TOpenFile>(OpenRegular(FPath));
    // Sixteen bytes cover the salted prefix that BackupKeysFor inspects.
    std::string first(16, '\0');
    {
        ssize_t r = PreadFull(file->fd.Get(), reinterpret_cast<unsigned char*>(first.data()), 16, 0);
        if (r < 0) throw Exception(SysError("Nelze číst zálohu", FPath));
        first.resize(static_cast<size_t>(r));
    }
    TBackupKeys keys = BackupKeysFor(first, aKeyFile);
    // A password passed in wins over the one that comes with the keys.
    FPassword = aPassword.empty() ? keys.ZipPassword : aPassword;
    const int fd = file->fd.Get();
    FContent = DetectContent(first);
    // Content recognisable in the raw bytes of a file without a salt is read as it is.
    if (FContent != TBackupContent::Unknown && !keys.SiteKey) {
        FPlain = std::make_unique<TRawText>(fd, FPath, file->size);
    } else {
        try {
            FPlain = std::make_unique<TAesText>(fd, FPath, file->size, keys.Prefix.size(), keys.Aes);
            FLayers.push_back(keys.SiteKey ? "AES-256-CBC (site key, PBKDF2)" : "AES-256-CBC");
            FContent = DetectContent(StartOf(*FPlain, 8));
        } catch (const TAesText::Bad&) {
            if (keys.SiteKey)
                throw Exception("Zálohu " + FPath + " nelze dešifrovat: jiný klíč místa, nebo je poškozená");
            if (aRc4Key.empty())
                throw Exception("Soubor " + FPath +
                                " není záloha tohoto agenta (jiný klíč, nebo je soubor poškozený)");
            FPlain = std::make_unique<TRawText>(fd, FPath, file->size);
        }
    }
    if (FContent == TBackupContent::Unknown && !aRc4Key.empty()) {
        // The dump job's RC4 layer: one keystream from the first byte, so it is peeled into a
        // private temporary file (after a check that it fits).
        struct statvfs room {};
        const std::string tmp = TempDirectory();
        // Refuses when the plain text is larger than the free space. If statvfs fails, the copy is
        // attempted without this check.
        if (::statvfs(tmp.c_str(), &room) == 0 &&
            FPlain->Size() > static_cast<uint64_t>(room.f_bavail) * room.f_frsize)
            throw Exception("Vrstvu RC4 zálohy " + FPath + " (" + std::to_string(FPlain->Size()) +
                            " bajtů) nelze rozbalit: v dočasném adresáři " + tmp + " je volných jen " +
                            std::to_string(static_cast<uint64_t>(room.f_bavail) * room.f_frsize) + " bajtů");
        UniqueFd out;
        FRc4Copy = CreateTempFile("", ".tmp", out);
        TRc4Stream rc4;
        rc4.Prepare(aRc4Key);
        auto c = FPlain->Open(0);
        std::vector<unsigned char> buf(kChunk);
        for (size_t n; (n = c->Read(buf.data(), buf.size())) > 0;) {
            // RC4 XORs a keystream, so the same call decrypts. The loop must go from the first
            // byte in order.
            rc4.Encrypt(buf.data(), n, false);
            if (!WriteAll(out.Get(), buf.data(), n)) throw Exception(SysError("Chyba zápisu", FRc4Copy));
        }
        // Read back through the descriptor it was written with.
        struct stat st {};
        // fstat on the written descriptor gives the copy's size without opening it by name again.
        if (::fstat(out.Get(), &st) != 0) throw Exception(SysError("Chyba čtení", FRc4Copy));
        auto copy = std::make_unique<TOpenFile>();
        copy->fd = std::move(out);
        copy->size = static_cast<uint64_t>(st.st_size);
        FPlain = std::make_unique<TRawText>(copy->fd.Get(), FRc4Copy, copy->size);
        // FFds keeps the copy's descriptor open for the new TRawText, and next the original
        // file's.
        FFds.push_back(std::move(copy->fd));
        FLayers.push_back("RC4");
        FContent = DetectContent(StartOf(*FPlain, 8));
    }
    FFds.push_back(std::move(file->fd));
    if (FContent == TBackupContent::Unknown)
        throw Exception("Soubor " + FPath +
                        " není záloha tohoto agenta (jiný klíč, nebo je soubor poškozený)");
    if (FContent == TBackupContent::Zip) {
        ReadCentralDirectory();
    } else {
        TBackupEntry e;
        // A file without a zip layer is one entry, named after the file, whose sizes are the plain
        // text's size.
        e.Name = FPath;
        e.Size = e.CompSize = FPlain->Size();
        FEntries.push_back(e);
    }
}

std::string TBackupReader::EntryError(size_t aIndex, const std::string& aWhat) const {
    // at() raises for an index past the entries.
    return "Chyba čtení položky archivu " + FEntries.at(aIndex).Name + " v záloze " + FPath + ": " + aWhat;
}

void TBackupReader::ReadCentralDirectory() {
    const std::string inconsistent = "Archiv v záloze " + FPath + " je nekonzistentní";
    const uint64_t size = FPlain->Size();
    // The end record is 22 bytes after a comment of up to 65535 bytes, with the 20-byte zip64
    // locator in front of it.
    const size_t tail = static_cast<size_t>(std::min<uint64_t>(size, 65535 + 22 + 20));
    std::vector<unsigned char> t(tail);
    if (!FPlain->ReadAt(size - tail, t.data(), tail)) throw Exception(inconsistent);
    long eocd = -1;
    // Scans backwards from the last place a record could start, so the last signature found wins.
    for (long i = static_cast<long>(tail) - 22; i >= 0; --i)
        if (Get32(&t[static_cast<size_t>(i)]) == 0x06054b50) {
            eocd = i;
            break;
        }
    if (eocd < 0) throw Exception(inconsistent + " (chybí konec centrálního adresáře)");
    const unsigned char* e = &t[static_cast<size_t>(eocd)];
    // Classic end record: entry count at offset 10, directory size at 12, directory offset at 16.
    uint64_t count = Get16(e + 10), cdSize = Get32(e + 12), cdOffset = Get32(e + 16);
    // A zip64 locator sits directly before the end record. Its offset field points at the zip64
    // end record, whose values replace the classic ones.
    if (eocd >= 20 && Get32(&t[static_cast<size_t>(eocd) - 20]) == 0x07064b50) {
        unsigned char z[56];
        const uint64_t at = Get64(&t[static_cast<size_t>(eocd) - 20 + 8]);
        if (!FPlain->ReadAt(at, z, sizeof z) || Get32(z) != 0x06064b50) throw Exception(inconsistent);
        count = Get64(z + 32);
        cdSize = Get64(z + 40);
        cdOffset = Get64(z + 48);
    }
    // The directory must lie inside the plain text and be at most 64 MiB. Each header has at least
    // 46 bytes, so 460 bytes allow at most 10 entries.
    if (cdOffset > size || cdSize > size - cdOffset || cdSize > (64u << 20) || count > cdSize / 46)
        throw Exception(inconsistent);
    std::vector<unsigned char> cd(static_cast<size_t>(cdSize));
    if (!cd.empty() && !FPlain->ReadAt(cdOffset, cd.data(), cd.size())) throw Exception(inconsistent);
    size_t p = 0;
    for (uint64_t i = 0; i < count; ++i) {
        if (p + 46 > cd.size() || Get32(&cd[p]) != 0x02014b50) throw Exception(inconsistent);
        const unsigned char* h = &cd[p];
        TBackupEntry en;
        // Central header fields: flags at 8, method 10, time 12, CRC 16, compressed size 20, size
        // 24, name, extra and comment lengths 28–32, local header offset 42.
        en.Flags = Get16(h + 8);
        en.Method = Get16(h + 10);
        en.Time = Get16(h + 12);
        en.Crc = Get32(h + 16);
        en.CompSize = Get32(h + 20);
        en.Size = Get32(h + 24);
        const size_t nl = Get16(h + 28), el = Get16(h + 30), cl = Get16(h + 32);
        en.Offset = Get32(h + 42);
        if (p + 46 + nl + el + cl > cd.size()) throw Exception(inconsistent);
        en.Name.assign(reinterpret_cast<const char*>(h + 46), nl);
        // Zip64: the fields that are 0xFFFFFFFF follow in this order.
        for (size_t x = 46 + nl; x + 4 <= 46 + nl + el;) {
            const uint16_t id = Get16(h + x), len = Get16(h + x + 2);
            if (x + 4 + len > 46 + nl + el) throw Exception(inconsistent);
            if (id == 0x0001) {
                size_t q = x + 4;
                // Only fields holding 0xFFFFFFFF take a value from the zip64 field, each consuming
                // eight bytes in turn.
                auto take = [&](uint64_t& v) {
                    if (v != 0xFFFFFFFFu) return;
                    if (q + 8 > x + 4 + len) throw Exception(inconsistent);
                    v = Get64(h + q);
                    q += 8;
                };
                take(en.Size);
                take(en.CompSize);
                take(en.Offset);
            }
            x += 4 + len;
        }
        // The entry's stored bytes must end within the plain text.
        if (en.Offset > size || en.CompSize > size - en.Offset) throw Exception(inconsistent);
        FEntries.push_back(std::move(en));
        p += 46 + nl + el + cl;
    }
}

namespace {

class TZipEntryStream : public TBackupReader::TEntryStream {
public:
    TZipEntryStream(const TBackupReader& r, const TPlainText& plain, size_t index)
        : R(r), I(index), E(r.Entries().at(index)) {
        unsigned char lh[30];
        if (!plain.ReadAt(E.Offset, lh, sizeof lh) || Get32(lh) != 0x04034b50)
            throw Exception(R.EntryError(I, "chybí místní hlavička položky"));
        // The data offset uses the local header's own name and extra lengths, which may differ
        // from those in the central directory.
        const uint64_t data = E.Offset + 30 + Get16(lh + 26) + Get16(lh + 28);
        // Remaining counts stored bytes and includes the 12-byte encryption header.
        Remaining = E.CompSize;
        Cursor = plain.Open(data);
        if (E.Method != 0 && E.Method != 8)
            throw Exception(R.EntryError(I, "nepodporovaná metoda komprese " + std::to_string(E.Method)));
        if (E.Encrypted()) {
            if (R.Password().empty()) throw Exception(R.EntryError(I, "položka je zašifrována, chybí heslo"));
            Cipher = std::make_unique<TPkwareCipher>(R.Password());
            unsigned char eh[12];
            // Take decrypts as it reads, so the encryption header passes through the cipher first,
            // as the data that follow require.
            if (Take(eh, sizeof eh) != sizeof eh) throw Exception(R.EntryError(I, "položka je zkrácená"));
            // The check byte: the CRC's high byte, or for an entry with a data descriptor the
            // high byte of its time.
            const auto check = static_cast<unsigned char>((E.Flags & 8) ? (E.Time >> 8) : (E.Crc >> 24));
            if (eh[11] != check) throw Exception(R.EntryError(I, "nesprávné heslo archivu"));
        }
        In.resize(kChunk);
    }

    size_t Read(unsigned char* b, size_t n) override {
        if (Done) return 0;
        size_t out = 0;
        if (E.Method == 0) {
            out = Take(b, n);
        } else {
            while (out == 0) {
                // Refills the input only when it is used up and stored bytes remain.
                if (InLen == 0 && Remaining > 0) {
                    InLen = Take(In.data(), In.size());
                    InPos = In.data();
                }
                if (Inflater.Finished()) break;
                // If InPos has not moved, the call consumed no input.
                const unsigned char* before = InPos;
                try {
                    out = Inflater.Inflate(InPos, InLen, b, n);
                } catch (const Exception& e) {
                    throw Exception(R.EntryError(I, e.what()));
                }
                // Stops when nothing came out and nothing was consumed while no input is left or
                // the stream has ended; a cut-off stream cannot loop forever.
                if (out == 0 && InPos == before && (Remaining == 0 || Inflater.Finished())) break;
            }
        }
        Crc = ZipCrc32(Crc, b, out);
        Total += out;
        // Checked on every read, so data beyond the declared size stop at once.
        if (Total > E.Size) throw Exception(R.EntryError(I, "data jsou delší, než položka uvádí"));
        // A return of 0 ends the entry. Completeness, length and CRC are checked only then, so the
        // caller learns of a bad entry on its last read.
        if (out == 0) {
            Done = true;
            if (E.Method == 8 && !Inflater.Finished())
                throw Exception(R.EntryError(I, "komprimovaná data jsou zkrácená"));
            if (Total != E.Size) throw Exception(R.EntryError(I, "data jsou kratší, než položka uvádí"));
            if (Crc != E.Crc) throw Exception(R.EntryError(I, "nesouhlasí kontrolní součet (CRC)"));
        }
        return out;
    }

private:
    // Stored bytes of the entry, decrypted.
    size_t Take(unsigned char* b, size_t n) {
        // Never reads past the entry's stored bytes.
        n = static_cast<size_t>(std::min<uint64_t>(n, Remaining));
        size_t got = 0;
        while (got < n) {
            size_t r = Cursor->Read(b + got, n - got);
            // The plain text ended before the entry's stored size did.
            if (r == 0) throw Exception(R.EntryError(I, "položka je zkrácená"));
            got += r;
        }
        Remaining -= got;
        // The cipher state runs on in order, so Take must be the only reader of the stored bytes.
        if (Cipher) Cipher->Decrypt(b, got);
        return got;
    }
    const TBackupReader& R;
    size_t I;
    const TBackupEntry& E;
    std::unique_ptr<TPlainText::TCursor> Cursor;
    std::unique_ptr<TPkwareCipher> Cipher;
    TInflater Inflater;
    std::vector<unsigned char> In;
    const unsigned char* InPos = nullptr;
    size_t InLen = 0;
    uint64_t Remaining = 0, Total = 0;
    uint32_t Crc = 0;
    bool Done = false;
};

// A file without zip layer: the plain text itself.
class TWholeStream : public TBackupReader::TEntryStream {
public:
    explicit TWholeStream(std::unique_ptr<TPlainText::TCursor> c) : C(std::move(c)) {}
    size_t Read(unsigned char* b, size_t n) override { return C->Read(b, n); }
    std::unique_ptr<TPlainText::TCursor> C;
};

} // namespace

std::unique_ptr<TBackupReader::TEntryStream> TBackupReader::Open(size_t aIndex) const {
    // Without a zip layer, aIndex is not used and the stream reads the whole plain text.
    if (FContent != TBackupContent::Zip) return std::make_unique<TWholeStream>(FPlain->Open(0));
    return std::make_unique<TZipEntryStream>(*this, *FPlain, aIndex);
}

} // namespace ostrolen
