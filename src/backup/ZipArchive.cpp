/*
 * Writes and reads the backup zip archives through libzip. TZipWriter needs Open before AddFile
 * and Save: Open makes the file private and starts an empty archive, AddFile queues each file as
 * an entry named by its last path component, either through the prebuilt PKWARE source or through
 * libzip's own file source, and Save has zip_close read the sources and write the archive.
 * TZipReader opens with consistency checks, lists entries and streams one entry into a sink. It
 * first tries ReadStoredEntry, which decrypts the stored-block layout itself, and falls back to
 * libzip's reader. Both discard a still-open handle when destroyed.
 */
#include "backup/ZipArchive.hpp"

#include "backup/PkwareSource.hpp"

#include "platform/Exception.hpp"
#include "platform/TempFile.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zip.h>

namespace ostrolen {

namespace {

// Turns a bare libzip error code, such as the one zip_open reports, into its text through a
// temporary zip_error_t.
std::string ZipErrorText(int code) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    std::string s = zip_error_strerror(&e);
    zip_error_fini(&e);
    return s;
}

// "dir/a.dump" gives "a.dump"; a path without '/' stays as it is.
std::string BareName(const std::string& path) {
    auto p = path.rfind('/');
    return p == std::string::npos ? path : path.substr(p + 1);
}

} // namespace

// An archive opened but never saved is dropped with its queued entries unwritten.
TZipWriter::~TZipWriter() {
    if (FZip) zip_discard(FZip);
}

void TZipWriter::Open(const std::string& aFileName) {
    // Reopening discards any archive left unsaved by an earlier Open.
    if (FZip) zip_discard(FZip);
    FZip = nullptr;
    FFileName = aFileName;
    // libzip gives the new archive the mode of the file it replaces: make that file private
    // first, so the archive never exists with the umask's permissions.
    UniqueFd fd(::open(aFileName.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) throw Exception("Nelze vytvořit archiv " + aFileName + ": " + std::strerror(errno));
    ::fchmod(fd.Get(), 0600);
    fd.Reset();
    // The zip writer works in "NAME.XXXXXX" beside a temporary archive: a signal removes it too.
    MarkTempFileCompanions(aFileName);
    int err = 0;
    // ZIP_TRUNCATE ignores whatever the file held; nothing is written until Save.
    FZip = zip_open(aFileName.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!FZip) throw Exception("Nelze vytvořit archiv " + aFileName + ": " + ZipErrorText(err));
}

void TZipWriter::AddFile(const std::string& aPath) {
    if (!FZip) throw Exception("Archiv není otevřen");
    // The fast path needs a password and LibzipEncryption off; otherwise libzip reads, compresses
    // and encrypts the file itself.
    if (!Password.empty() && !LibzipEncryption) {
        zip_source_t* pre = CreatePkwareSource(FZip, aPath, Password);
        zip_int64_t idx =
            zip_file_add(FZip, BareName(aPath).c_str(), pre, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (idx < 0) {
            zip_source_free(pre);
            throw Exception("Nelze přidat " + aPath + " do archivu: " + zip_strerror(FZip));
        }
        // The data are final: libzip must neither compress nor encrypt them again.
        auto u = static_cast<zip_uint64_t>(idx);
        if (zip_set_file_compression(FZip, u, ZIP_CM_DEFLATE, 0) != 0 ||
            zip_file_set_encryption(FZip, u, ZIP_EM_TRAD_PKWARE, nullptr) != 0)
            throw Exception("Nelze nastavit šifrování archivu: " + std::string(zip_strerror(FZip)));
        return;
    }
    // Whole file from offset 0; libzip reads it when zip_close runs, so the file must still be
    // there at Save.
    zip_source_t* src = zip_source_file(FZip, aPath.c_str(), 0, -1);
    if (!src) throw Exception("Nelze přidat " + aPath + " do archivu: " + zip_strerror(FZip));
    zip_int64_t idx = zip_file_add(FZip, BareName(aPath).c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
        // The add failed, so libzip has not taken the source and it is freed here.
        zip_source_free(src);
        throw Exception("Nelze přidat " + aPath + " do archivu: " + zip_strerror(FZip));
    }
    auto u = static_cast<zip_uint64_t>(idx);
    // Store keeps the bytes uncompressed; otherwise libzip uses its default compression.
    if (Store && zip_set_file_compression(FZip, u, ZIP_CM_STORE, 0) != 0)
        throw Exception("Nelze nastavit kompresi v archivu: " + std::string(zip_strerror(FZip)));
    // libzip encrypts this entry itself with the traditional PKWARE cipher under the password.
    if (!Password.empty() && zip_file_set_encryption(FZip, u, ZIP_EM_TRAD_PKWARE, Password.c_str()) != 0)
        throw Exception("Nelze nastavit heslo archivu: " + std::string(zip_strerror(FZip)));
}

void TZipWriter::Save() {
    if (!FZip) throw Exception("Archiv není otevřen");
    // zip_close reads every source and writes the archive; on failure the handle is discarded and
    // cleared so the destructor does not discard it again.
    if (zip_close(FZip) != 0) {
        std::string msg = zip_strerror(FZip);
        zip_discard(FZip);
        FZip = nullptr;
        throw Exception("Nelze zapsat archiv " + FFileName + ": " + msg);
    }
    FZip = nullptr;
    ::chmod(FFileName.c_str(), 0600);
}

TZipReader::TZipReader(const std::string& aFileName, const std::string& aPassword) : FPassword(aPassword) {
    int err = 0;
    // ZIP_CHECKCONS makes libzip check the archive's consistency when opening.
    FZip = zip_open(aFileName.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!FZip) throw Exception("Nelze otevřít archiv " + aFileName + ": " + ZipErrorText(err));
    // libzip's reader uses this default password for encrypted entries in ReadEntry's fallback.
    if (!FPassword.empty()) zip_set_default_password(FZip, FPassword.c_str());
}

TZipReader::~TZipReader() {
    if (FZip) zip_discard(FZip);
}

// Stats every index in order; one failing stat raises for the whole archive, and a missing name
// becomes an empty string.
std::vector<TZipEntryInfo> TZipReader::Entries() const {
    std::vector<TZipEntryInfo> out;
    zip_int64_t n = zip_get_num_entries(FZip, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(FZip, static_cast<zip_uint64_t>(i), 0, &st) != 0)
            throw Exception("Poškozený archiv: " + std::string(zip_strerror(FZip)));
        TZipEntryInfo e;
        e.Index = static_cast<uint64_t>(i);
        e.Name = st.name ? st.name : "";
        e.Size = st.size;
        e.CompressedSize = st.comp_size;
        e.CompressionMethod = st.comp_method;
        e.EncryptionMethod = st.encryption_method;
        e.Crc = st.crc;
        out.push_back(e);
    }
    return out;
}

namespace {

// Reads exactly n raw bytes of an entry; false at a premature end.
bool ReadRaw(zip_file_t* f, unsigned char* dst, size_t n) {
    // Loops over short reads; zip_fread returning 0 means the entry ended early, and a negative
    // result raises.
    while (n > 0) {
        zip_int64_t r = zip_fread(f, dst, n);
        if (r < 0) {
            const char* fe = zip_file_strerror(f);
            throw Exception("Chyba čtení položky archivu: " + std::string(fe ? fe : ""));
        }
        if (r == 0) return false;
        dst += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Lets ReadStoredEntry close the entry on every exit, exceptions included.
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

} // namespace

// Returns false, before the sink gets anything, when the entry is not in the writer's layout, so
// ReadEntry can fall back. Once the header is read it either returns true or raises, and on a
// raise the sink may already have received part of the data.
bool TZipReader::ReadStoredEntry(uint64_t aIndex, const std::function<void(const char*, size_t)>& aSink) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (FPassword.empty() || zip_stat_index(FZip, aIndex, 0, &st) != 0) return false;
    const auto needed =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    // Only the layout the backup writers produce: every byte in deflate stored blocks of the
    // largest size. Anything else goes through libzip.
    if ((st.valid & needed) != needed || st.encryption_method != ZIP_EM_TRAD_PKWARE ||
        st.comp_method != ZIP_CM_DEFLATE || st.comp_size != PkwareStoredSize(st.size))
        return false;
    // ZIP_FL_ENCRYPTED yields the raw stored bytes, neither decrypted nor decompressed.
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(FZip, aIndex, ZIP_FL_ENCRYPTED));
    if (!f) return false;
    const std::string damaged = "Chyba čtení položky archivu: " + ZipErrorText(ZIP_ER_INCONS);
    // A fresh cipher per entry, because the key state depends on every byte decrypted before.
    TPkwareCipher cipher(FPassword);
    unsigned char head[12];
    if (!ReadRaw(f.get(), head, sizeof head)) throw Exception(damaged);
    // Decrypting the header advances the keys, which the data that follow need.
    cipher.Decrypt(head, sizeof head);
    // The check byte: the CRC's high byte, or (entries written with a data descriptor) the
    // high byte of the DOS time.
    bool passwordOk = head[11] == static_cast<unsigned char>(st.crc >> 24);
    if (!passwordOk && (st.valid & ZIP_STAT_MTIME)) {
        struct tm tm {};
        ::localtime_r(&st.mtime, &tm);
        // DOS time of the local mtime, with seconds halved: 14:30:08 gives (14 << 11) | (30 << 5)
        // | 4 = 29636, whose high byte is 115.
        const unsigned dosTime =
            static_cast<unsigned>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec >> 1));
        passwordOk = head[11] == static_cast<unsigned char>(dosTime >> 8);
    }
    if (!passwordOk) throw Exception("Nelze otevřít položku archivu: " + ZipErrorText(ZIP_ER_WRONGPASSWD));
    std::vector<unsigned char> buf(1 << 20);
    // remaining is the count of plain bytes still expected from the stat's size.
    uint64_t remaining = st.size;
    uint32_t crc = 0;
    bool final = false;
    while (!final) {
        unsigned char bh[5];
        if (!ReadRaw(f.get(), bh, sizeof bh)) throw Exception(damaged);
        cipher.Decrypt(bh, sizeof bh);
        // LEN and NLEN are little-endian, as the writer puts them.
        const size_t len = static_cast<size_t>(bh[1] | (bh[2] << 8));
        const size_t nlen = static_cast<size_t>(bh[3] | (bh[4] << 8));
        final = (bh[0] & 1) != 0;
        // The BTYPE bits must be 00 (stored), NLEN must be LEN's complement, and no block may run
        // past the size.
        if ((bh[0] & 0x06) != 0 || (len ^ 0xFFFF) != nlen || len > remaining) throw Exception(damaged);
        // Only the block that finishes the size may be final: for 70000 bytes, a non-final block
        // of 65535 and then a final one of 4465.
        if (final != (len == remaining)) throw Exception(damaged);
        remaining -= len;
        // A block holds at most 65535 bytes, well under the 1 MiB buffer, so each block takes a
        // single pass here.
        for (size_t done = 0; done < len;) {
            const size_t n = std::min(len - done, buf.size());
            if (!ReadRaw(f.get(), buf.data(), n)) throw Exception(damaged);
            cipher.Decrypt(buf.data(), n);
            crc = Crc32(crc, buf.data(), n);
            // The sink receives each piece before the CRC is checked, so a mismatch raises only
            // after all the data have been delivered.
            aSink(reinterpret_cast<const char*>(buf.data()), n);
            done += n;
        }
    }
    if (crc != st.crc) throw Exception("Chyba čtení položky archivu: " + ZipErrorText(ZIP_ER_CRC));
    return true;
}

void TZipReader::ReadEntry(uint64_t aIndex, const std::function<void(const char*, size_t)>& aSink) {
    // The fallback runs only when ReadStoredEntry declined before sending anything to the sink.
    if (ReadStoredEntry(aIndex, aSink)) return;
    // libzip decrypts with the default password and decompresses as it reads.
    zip_file_t* f = zip_fopen_index(FZip, aIndex, 0);
    if (!f) throw Exception("Nelze otevřít položku archivu: " + std::string(zip_strerror(FZip)));
    std::vector<char> buf(1 << 20);
    for (;;) {
        zip_int64_t n = zip_fread(f, buf.data(), buf.size());
        if (n < 0) {
            const char* fe = zip_file_strerror(f);
            std::string msg = fe ? fe : "";
            zip_fclose(f);
            throw Exception("Chyba čtení položky archivu: " + msg);
        }
        if (n == 0) break;
        // Closes the entry before a sink exception leaves, since this path holds a bare handle.
        try {
            aSink(buf.data(), static_cast<size_t>(n));
        } catch (...) {
            zip_fclose(f);
            throw;
        }
    }
    // zip_fclose reports libzip's closing check of the entry as an error code.
    int rc = zip_fclose(f);
    if (rc != 0) throw Exception("Chyba čtení položky archivu: " + ZipErrorText(rc));
}

} // namespace ostrolen
