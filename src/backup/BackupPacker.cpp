/*
 * Writes the agent's zip archive in one forward pass. TZipEntryWriter turns one entry's bytes into
 * a local header, an optional PKWARE encryption header, deflate output and a data descriptor, and
 * hands each piece to a sink. TBackupPacker is that sink: it buffers the zip stream in FPlain,
 * passes each full buffer through the optional AES-CBC stream, and writes it to the descriptor.
 * Add packs a file that Describe measured earlier and checks its CRC and size again. Record keeps
 * each entry's central-directory data together with the zip offset where the entry began. Finish
 * appends the central directory, the zip64 records when needed, the end record and the AES
 * padding, after which nothing more may be emitted.
 */
#include "backup/BackupPacker.hpp"

#include "backup/PkwareSource.hpp"
#include "platform/Exception.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrolen {

namespace {

// Size of FPlain and of the read buffers. FCipher gets 32 bytes more, so that one buffer's cipher
// text plus a held-back block and the final padding fits.
constexpr size_t kBuffer = 1 << 20;
// A value at or above this does not fit a 32-bit zip field. The field then holds 0xFFFFFFFF and
// the real value goes to a zip64 field. The test is >= because readers take 0xFFFFFFFF itself as
// that marker.
constexpr uint32_t kMax32 = 0xFFFFFFFFu;
constexpr uint16_t kMethodDeflate = 8;
// General purpose flag bits: bit 0 marks encryption, bit 3 a data descriptor after the data, and
// bit 11 a UTF-8 name.
constexpr uint16_t kFlagEncrypted = 1;
constexpr uint16_t kFlagDescriptor = 1 << 3;
constexpr uint16_t kFlagUtf8 = 1 << 11;
// Unix, PKWARE APPNOTE 6.3: what the zip writer records as the creating system.
constexpr uint16_t kMadeBy = (3 << 8) | 63;
// Regular file, rw-rw-rw- (the zip writer's default for entries without attributes).
constexpr uint32_t kExternalAttributes = 0100666u << 16;

// errno is saved first, because building the message may change it.
[[noreturn]] void RaiseFile(const std::string& what, const std::string& path) {
    int e = errno;
    throw Exception(what + " " + path + ": " + std::strerror(e));
}

// Zip fields are little-endian: 0x1234 becomes the bytes 0x34, 0x12.
void Put16(std::string& s, uint16_t v) {
    s += static_cast<char>(v & 0xFF);
    s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void Put64(std::string& s, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}
// For example, a 5 GiB size yields 0xFFFFFFFF, the marker that sends readers to the zip64 extra
// field.
uint32_t Clamp32(uint64_t v) {
    return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v);
}

// MS-DOS time and date of the local time, as zip headers keep them.
void DosTime(time_t t, uint16_t& aTime, uint16_t& aDate) {
    // localtime_r fills the caller's tm, so no shared static buffer is used.
    struct tm tm {};
    ::localtime_r(&t, &tm);
    // DOS dates start in 1980, and tm_year counts from 1900. Any earlier time is written as the
    // earliest DOS date, month 1 and day 1.
    if (tm.tm_year < 80) {
        aTime = 0;
        aDate = (1 << 5) | 1; // 1980-01-01
        return;
    }
    // DOS time has two-second resolution. For example, 14:37:09 gives (14<<11)|(37<<5)|4 = 29860.
    aTime = static_cast<uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1));
    // Bits 9–15 hold the years since 1980, bits 5–8 the month from 1, and bits 0–4 the day.
    aDate = static_cast<uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
}

// Decides whether the entry name is flagged as UTF-8 (flag bit 11): any byte of 0x80 or above sets
// it.
bool Ascii(const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

// ---- TZipEntryWriter -----------------------------------------------------------------------

TZipEntryWriter::TZipEntryWriter(std::string aName, const std::string& aHeader, const std::string& aPassword,
                                 time_t aMTime, TByteSink aSink)
    : FSink(std::move(aSink)) {
    // An empty password means the entry gets no encryption header and its data pass through
    // unencrypted.
    const bool encrypt = !aPassword.empty();
    FRecord.Name = std::move(aName);
    FRecord.Method = kMethodDeflate;
    FRecord.Flags = static_cast<uint16_t>(kFlagDescriptor | (encrypt ? kFlagEncrypted : 0) |
                                          (Ascii(FRecord.Name) ? 0 : kFlagUtf8));
    DosTime(aMTime, FRecord.Time, FRecord.Date);
    // Local header: signature, version needed 2.0, flags, method, time and date. The CRC and both
    // sizes are zero, followed by the name length, an empty extra field and the name.
    std::string h;
    Put32(h, 0x04034b50);
    Put16(h, 20);
    Put16(h, FRecord.Flags);
    Put16(h, FRecord.Method);
    Put16(h, FRecord.Time);
    Put16(h, FRecord.Date);
    Put32(h, 0); // CRC and sizes follow the data
    Put32(h, 0);
    Put32(h, 0);
    Put16(h, static_cast<uint16_t>(FRecord.Name.size()));
    Put16(h, 0);
    h += FRecord.Name;
    // The local header goes out in plain form and is not counted in CompSize, which covers only
    // the encryption header and the data.
    FSink(reinterpret_cast<const unsigned char*>(h.data()), h.size());
    if (encrypt) {
        // The cipher's state advances with every byte it encrypts, so the encryption header must
        // pass through it before any data.
        FCipher = std::make_unique<TPkwareCipher>(aPassword);
        unsigned char eh[12];
        // Eleven random bytes and, for an entry with a data descriptor, the high byte of its
        // time, by which readers check the password.
        if (RAND_bytes(eh, 11) != 1) throw Exception("Nelze získat náhodná data pro šifrování archivu");
        eh[11] = static_cast<unsigned char>(FRecord.Time >> 8);
        FCipher->Encrypt(eh, sizeof eh);
        FSink(eh, sizeof eh);
        // The twelve bytes of the encryption header count as compressed size, so CompSize starts
        // at 12.
        FRecord.CompSize = sizeof eh;
    }
    // FHeaderSize lets DataSize leave the backup header out of the byte count. The header itself
    // goes through Write, so it is deflated and included in the CRC.
    FHeaderSize = aHeader.size();
    Write(aHeader.data(), aHeader.size());
    FRecord.Size = aHeader.size(); // Write counted it as data
}

TZipEntryWriter::~TZipEntryWriter() {
    // FScratch last held deflate output before encryption.
    std::fill(FScratch.begin(), FScratch.end(), 0);
}

void TZipEntryWriter::Out(const unsigned char* aData, size_t aSize) {
    // CompSize counts each deflate piece before encryption; the PKWARE cipher keeps the length
    // unchanged.
    FRecord.CompSize += aSize;
    if (!FCipher) return FSink(aData, aSize);
    // The deflater's buffer is its own: the cipher works on a copy.
    if (FScratch.size() < aSize) FScratch.resize(aSize);
    std::memcpy(FScratch.data(), aData, aSize);
    FCipher->Encrypt(FScratch.data(), aSize);
    FSink(FScratch.data(), aSize);
}

void TZipEntryWriter::Write(const void* aData, size_t aSize) {
    // After Finish the descriptor has been written, so more data would corrupt the entry.
    if (FFinished) throw Exception("Položka archivu je již uzavřena");
    const auto* p = static_cast<const unsigned char*>(aData);
    // The CRC and Size cover the uncompressed bytes, backup header included. The deflater may call
    // Out any number of times for one Write.
    FRecord.Crc = ZipCrc32(FRecord.Crc, p, aSize);
    FRecord.Size += aSize;
    FDeflater.Write(p, aSize, [this](const unsigned char* d, size_t n) { Out(d, n); });
}

TZipEntryRecord TZipEntryWriter::Finish() {
    // A repeated call returns the same record and writes nothing more.
    if (FFinished) return FRecord;
    // Flushes what the deflater still holds before the sizes are final.
    FDeflater.Finish([this](const unsigned char* d, size_t n) { Out(d, n); });
    FFinished = true;
    std::string d;
    Put32(d, 0x08074b50);
    Put32(d, FRecord.Crc);
    // When either size reaches kMax32, both are written as eight-byte values (compressed first),
    // the zip64 form of the descriptor.
    if (FRecord.Size >= kMax32 || FRecord.CompSize >= kMax32) {
        Put64(d, FRecord.CompSize);
        Put64(d, FRecord.Size);
    } else {
        Put32(d, static_cast<uint32_t>(FRecord.CompSize));
        Put32(d, static_cast<uint32_t>(FRecord.Size));
    }
    FSink(reinterpret_cast<const unsigned char*>(d.data()), d.size());
    return FRecord;
}

// ---- TBackupPacker -------------------------------------------------------------------------

TBackupPacker::TBackupPacker(int aFd, std::string aPath, std::string aZipPassword,
                             std::optional<TAesKey> aKey, std::string aPrefix)
    : FFd(aFd), FPath(std::move(aPath)), FPassword(std::move(aZipPassword)), FPlain(kBuffer) {
    // true selects encryption. Without a key, Flush writes FPlain as it is.
    if (aKey) {
        FAes = std::make_unique<TAesCbcStream>(*aKey, true);
        FCipher.resize(kBuffer + 32);
    }
    if (!aPrefix.empty()) {
        // The prefix goes out before any cipher text and counts in FWritten but not in FOffset, so
        // zip offsets stay relative to the start of the zip stream.
        if (!WriteAll(FFd, aPrefix.data(), aPrefix.size())) RaiseFile("Chyba zápisu souboru", FPath);
        FWritten += aPrefix.size();
    }
}

TBackupPacker::~TBackupPacker() {
    // Key material and dump data do not stay in freed memory.
    std::fill(FPlain.begin(), FPlain.end(), 0);
}

TPackedEntry TBackupPacker::Describe(const std::string& aName, const std::string& aHeader,
                                     const std::string& aFile) {
    TPackedEntry e;
    e.Name = aName;
    e.Header = aHeader;
    e.File = aFile;
    // Describe opens the file on its own; Add opens it again and compares its result with this
    // pass.
    UniqueFd fd(::open(aFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) RaiseFile("Nelze otevřít soubor", aFile);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) RaiseFile("Chyba čtení souboru", aFile);
    // The file's mtime becomes the entry's DOS time.
    e.MTime = st.st_mtime;
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The CRC starts over the header and continues over the file. FileSize counts only the file's
    // bytes.
    uint32_t crc = ZipCrc32(0, reinterpret_cast<const unsigned char*>(aHeader.data()), aHeader.size());
    std::vector<unsigned char> buf(kBuffer);
    uint64_t size = 0;
    for (;;) {
        // A return of 0 marks the end of the file, and a negative return an error.
        ssize_t r = ReadFull(fd.Get(), buf.data(), buf.size());
        if (r < 0) RaiseFile("Chyba čtení souboru", aFile);
        if (r == 0) break;
        crc = ZipCrc32(crc, buf.data(), static_cast<size_t>(r));
        size += static_cast<uint64_t>(r);
    }
    e.Crc = crc;
    e.FileSize = size;
    return e;
}

// Every zip byte passes through here, and FOffset counts them. A full buffer is flushed before
// more is copied in. For example, 1.5 MiB emitted into an empty buffer fills 1 MiB, flushes it,
// then copies the remaining 0.5 MiB.
void TBackupPacker::Emit(const void* aData, size_t aSize) {
    if (FFinished) throw Exception("Archiv je již uzavřen");
    const auto* p = static_cast<const unsigned char*>(aData);
    while (aSize > 0) {
        if (FPlainLen == FPlain.size()) Flush(false);
        size_t n = std::min(aSize, FPlain.size() - FPlainLen);
        std::memcpy(FPlain.data() + FPlainLen, p, n);
        FPlainLen += n;
        FOffset += n;
        p += n;
        aSize -= n;
    }
}

void TBackupPacker::Flush(bool aFinal) {
    const unsigned char* out = FPlain.data();
    size_t len = FPlainLen;
    if (FAes) {
        // Update may hold back a partial block. Only when aFinal is set does Final add the PKCS#7
        // padding and release the rest.
        len = FAes->Update(FPlain.data(), FPlainLen, FCipher.data());
        if (aFinal) len += FAes->Final(FCipher.data() + len);
        out = FCipher.data();
    }
    if (!WriteAll(FFd, out, len)) RaiseFile("Chyba zápisu souboru", FPath);
    FWritten += len;
    // The buffer is empty again whether or not AES is on.
    FPlainLen = 0;
}

void TBackupPacker::Record(TZipEntryRecord aRecord, uint64_t aOffset) {
    // aOffset is where the entry's local header starts in the zip stream; it is what the central
    // directory stores.
    aRecord.Offset = aOffset;
    FEntries.push_back(std::move(aRecord));
}

void TBackupPacker::Add(const TPackedEntry& aEntry) {
    if (FFinished) throw Exception("Archiv je již uzavřen");
    UniqueFd fd(::open(aEntry.File.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) RaiseFile("Nelze otevřít soubor", aEntry.File);
    ::posix_fadvise(fd.Get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    // The offset is taken before the writer's constructor emits the local header.
    const uint64_t offset = FOffset;
    TZipEntryWriter w(aEntry.Name, aEntry.Header, FPassword, aEntry.MTime,
                      [this](const unsigned char* d, size_t n) { Emit(d, n); });
    std::vector<unsigned char> buf(kBuffer);
    for (;;) {
        ssize_t r = ReadFull(fd.Get(), buf.data(), buf.size());
        if (r < 0) RaiseFile("Chyba čtení souboru", aEntry.File);
        if (r == 0) break;
        w.Write(buf.data(), static_cast<size_t>(r));
    }
    // The local header and encryption header do not appear in the record's Size; only the header
    // and file bytes passed to Write do.
    TZipEntryRecord rec = w.Finish();
    // A file that changed since Describe would be packed other than it was described.
    if (rec.Size != aEntry.Header.size() + aEntry.FileSize || rec.Crc != aEntry.Crc)
        throw Exception("Soubor " + aEntry.File + " se během zápisu zálohy změnil");
    Record(std::move(rec), offset);
}

void TBackupPacker::Finish() {
    if (FFinished) return;
    // The central directory starts right after the last entry in the zip stream.
    const uint64_t cdOffset = FOffset;
    for (const auto& c : FEntries) {
        // The zip64 extra field carries only the fields that overflowed, in the order Size,
        // CompSize, Offset. The reader expects the same order.
        const bool bigSize = c.Size >= kMax32 || c.CompSize >= kMax32;
        const bool bigOffset = c.Offset >= kMax32;
        std::string extra;
        if (c.Size >= kMax32) Put64(extra, c.Size);
        if (c.CompSize >= kMax32) Put64(extra, c.CompSize);
        if (bigOffset) Put64(extra, c.Offset);
        std::string h;
        Put32(h, 0x02014b50);
        Put16(h, kMadeBy);
        // Version 4.5 is needed once any zip64 field is used, 2.0 otherwise.
        Put16(h, bigSize || bigOffset ? 45 : 20);
        Put16(h, c.Flags);
        Put16(h, c.Method);
        Put16(h, c.Time);
        Put16(h, c.Date);
        Put32(h, c.Crc);
        Put32(h, Clamp32(c.CompSize));
        Put32(h, Clamp32(c.Size));
        Put16(h, static_cast<uint16_t>(c.Name.size()));
        // The extra length covers the four bytes of field id and length plus the zip64 data.
        Put16(h, static_cast<uint16_t>(extra.empty() ? 0 : extra.size() + 4));
        Put16(h, 0); // comment
        Put16(h, 0); // disk
        Put16(h, 0); // internal attributes
        Put32(h, kExternalAttributes);
        Put32(h, Clamp32(c.Offset));
        h += c.Name;
        if (!extra.empty()) {
            Put16(h, 0x0001);
            Put16(h, static_cast<uint16_t>(extra.size()));
            h += extra;
        }
        Emit(h.data(), h.size());
    }
    const uint64_t cdSize = FOffset - cdOffset;
    const uint64_t count = FEntries.size();
    std::string e;
    // A zip64 end record and its locator are added when the entry count or the directory's size or
    // offset does not fit the classic end record.
    if (count >= 0xFFFF || cdSize >= kMax32 || cdOffset >= kMax32) {
        const uint64_t eocd64 = FOffset;
        Put32(e, 0x06064b50);
        // The record's size, not counting its own first 12 bytes.
        Put64(e, 44);
        Put16(e, kMadeBy);
        Put16(e, 45);
        Put32(e, 0);
        Put32(e, 0);
        Put64(e, count);
        Put64(e, count);
        Put64(e, cdSize);
        Put64(e, cdOffset);
        Put32(e, 0x07064b50);
        Put32(e, 0);
        // The locator gives the zip64 end record's offset in the zip stream; the last field is the
        // total number of disks, 1.
        Put64(e, eocd64);
        Put32(e, 1);
    }
    Put32(e, 0x06054b50);
    Put16(e, 0);
    Put16(e, 0);
    // The classic end record holds the counts clamped to 0xFFFF, which tells readers to use the
    // zip64 record.
    Put16(e, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
    Put16(e, static_cast<uint16_t>(std::min<uint64_t>(count, 0xFFFF)));
    Put32(e, Clamp32(cdSize));
    Put32(e, Clamp32(cdOffset));
    Put16(e, 0);
    Emit(e.data(), e.size());
    // FFinished is set before the last flush, so any later Emit raises. Flush(true) then writes
    // the AES padding.
    FFinished = true;
    Flush(true);
}

} // namespace ostrolen
