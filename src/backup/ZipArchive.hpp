#pragma once
// Zip archives through libzip: a writer that adds files under their bare names (stored, with
// traditional PKWARE encryption when a password is given) and a streaming reader for checking
// and restoring backups.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct zip;
struct zip_file;

namespace ostrolen {

class TZipWriter {
public:
    TZipWriter() = default;
    ~TZipWriter(); // discards an archive that was not saved
    TZipWriter(const TZipWriter&) = delete;
    TZipWriter& operator=(const TZipWriter&) = delete;

    // Traditional PKWARE encryption of every entry with this password; empty = none.
    std::string Password;
    // Entries are not compressed: the dumps inside are compressed by pg_dump already. Without
    // a password they are stored; with one they are written as deflate stored blocks, which
    // lets the entry be encrypted here at several times the speed of libzip's cipher (see
    // PkwareSource.hpp).
    bool Store = true;
    // Lets libzip encrypt (and store) instead: slower, kept to compare the two.
    bool LibzipEncryption = false;

    // Starts a new archive at aFileName (replacing a file there). The archive file gets mode
    // 0600 whatever the umask: it holds dump data.
    void Open(const std::string& aFileName);
    // Adds a file under its bare name (directory dropped). The data are read when saving.
    void AddFile(const std::string& aPath);
    // Writes the archive; raises on failure (the archive is then discarded).
    void Save();

private:
    zip* FZip = nullptr;
    std::string FFileName;
};

struct TZipEntryInfo {
    uint64_t Index = 0;
    std::string Name;
    uint64_t Size = 0;
    uint64_t CompressedSize = 0;
    uint16_t CompressionMethod = 0;
    uint16_t EncryptionMethod = 0;
    uint32_t Crc = 0;
};

class TZipReader {
public:
    explicit TZipReader(const std::string& aFileName, const std::string& aPassword = "");
    ~TZipReader();
    TZipReader(const TZipReader&) = delete;
    TZipReader& operator=(const TZipReader&) = delete;

    std::vector<TZipEntryInfo> Entries() const;
    // Reads one entry to its end, handing the data to aSink in blocks; libzip checks the
    // CRC at the end. Raises on a wrong password, a damaged entry or a CRC mismatch.
    void ReadEntry(uint64_t aIndex, const std::function<void(const char*, size_t)>& aSink);

private:
    // Entries in the backup writers' layout (deflate stored blocks under the PKWARE cipher)
    // are decrypted here, at several times the speed of libzip's cipher, with the same checks
    // (password check byte, block structure, CRC). False: not such an entry, nothing read.
    bool ReadStoredEntry(uint64_t aIndex, const std::function<void(const char*, size_t)>& aSink);

    zip* FZip = nullptr;
    std::string FPassword;
};

} // namespace ostrolen
