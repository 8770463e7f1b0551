#pragma once
// Reading the agent's backup files as streams, without a decrypted working copy: the AES-256
// layer is decrypted where it is read (CBC decrypts from any block on, given the block before
// it), the zip archive inside is read from its central directory, and each entry is handed
// out decrypted (PKWARE), inflated (ISA-L) and checked against its CRC and size as it is
// read. Entries of every writer of these files read the same way: the stored deflate blocks
// of earlier backups, the zip writer's entries and the streamed entries with a data
// descriptor. Errors name the backup file and the entry.
#include "backup/BackupFile.hpp"
#include "platform/UniqueFd.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrolen {

struct TBackupEntry {
    std::string Name;
    uint64_t Size = 0;     // declared, uncompressed (header included)
    uint64_t CompSize = 0; // declared, as stored
    uint64_t Offset = 0;   // of its local header in the archive
    uint32_t Crc = 0;
    uint16_t Method = 0, Flags = 0, Time = 0;
    bool Encrypted() const { return (Flags & 1) != 0; }
};

// The plain text of a backup file below its AES layer (or the file itself when it has none),
// read from any offset; safe to read from several threads with a cursor each.
class TPlainText {
public:
    virtual ~TPlainText() = default;
    virtual uint64_t Size() const = 0;
    // A sequential reader from aOffset; Read returns 0 at the end of the plain text.
    class TCursor {
    public:
        virtual ~TCursor() = default;
        virtual size_t Read(unsigned char* aBuffer, size_t aSize) = 0;
    };
    virtual std::unique_ptr<TCursor> Open(uint64_t aOffset) const = 0;
    // Reads exactly aSize bytes at aOffset; false at the end of the plain text.
    bool ReadAt(uint64_t aOffset, unsigned char* aBuffer, size_t aSize) const;
};

class TBackupReader {
public:
    // aKeyFile: the site key file (needed for files that start with "Salted__"). aPassword:
    // the zip password, empty for the one that belongs to the file's key. aRc4Key: the dump
    // job's RC4 layer below the AES layer (a file written with an encryption key); that layer
    // cannot be read from the middle and goes to a private temporary file first.
    TBackupReader(std::string aPath, const std::string& aKeyFile, const std::string& aPassword,
                  const std::string& aRc4Key = "");
    ~TBackupReader();

    const std::string& Path() const { return FPath; }
    // "AES-256-CBC", "AES-256-CBC (site key, PBKDF2)", "RC4".
    const std::vector<std::string>& Layers() const { return FLayers; }
    TBackupContent Content() const { return FContent; }
    // The zip entries (a file without zip layer: one entry named after the file).
    const std::vector<TBackupEntry>& Entries() const { return FEntries; }
    const std::string& Password() const { return FPassword; }

    // The data of one entry, decrypted and inflated. Read returns 0 at the end, after the
    // CRC and the size were checked; it raises on a wrong password, damaged data or a CRC
    // that does not match. Each stream may run in a thread of its own.
    class TEntryStream {
    public:
        virtual ~TEntryStream() = default;
        virtual size_t Read(unsigned char* aBuffer, size_t aSize) = 0;
    };
    std::unique_ptr<TEntryStream> Open(size_t aIndex) const;

    // "Chyba čtení položky archivu NAME v záloze FILE: what" (for messages about an entry).
    std::string EntryError(size_t aIndex, const std::string& aWhat) const;

private:
    void ReadCentralDirectory();
    std::string FPath;
    std::string FPassword;
    std::vector<std::string> FLayers;
    TBackupContent FContent = TBackupContent::Unknown;
    std::unique_ptr<TPlainText> FPlain;
    std::vector<TBackupEntry> FEntries;
    std::string FRc4Copy;       // the temporary file below an RC4 layer
    std::vector<UniqueFd> FFds; // the files FPlain reads
};

} // namespace ostrolen
