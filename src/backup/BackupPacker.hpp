#pragma once
// The agent's backup file written in one pass. Each entry is a backup header followed by one
// pg_dump output, stored as deflate blocks of the stored kind under the traditional PKWARE
// cipher (see PkwareSource.hpp); the archive is laid out as the zip writer lays it out and
// goes, as it is produced, through AES-256-CBC straight into the target file. Nothing is
// written to an intermediate file and nothing is read back.
//
// A zip entry names its CRC before its data, and the CBC layer cannot be patched afterwards:
// the CRC of each dump is therefore taken first (Describe, a read of a file that has just been
// written and sits in the page cache), then the entry is written (Add). Memory use is a few
// buffers of about 1 MB, whatever the size of the dumps.
#include "crypto/FileCrypt.hpp"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrolen {

struct TPackedEntry {
    std::string Name;   // the name in the archive
    std::string Header; // bytes put in front of the file's data (may be empty)
    std::string File;   // the file with the entry's data
    uint64_t FileSize = 0;
    uint32_t Crc = 0; // of Header followed by the file's data
    time_t MTime = 0;
};

class TBackupPacker {
public:
    // Writes into aFd from its current position (the caller owns the descriptor and syncs it).
    // aZipPassword empty: entries without encryption (stored). aKey empty: no AES layer.
    TBackupPacker(int aFd, std::string aPath, std::string aZipPassword, std::optional<TAesKey> aKey);
    ~TBackupPacker();
    TBackupPacker(const TBackupPacker&) = delete;
    TBackupPacker& operator=(const TBackupPacker&) = delete;

    // Reads aFile once for its size and CRC (with aHeader in front). Raises on a file error.
    static TPackedEntry Describe(const std::string& aName, const std::string& aHeader,
                                 const std::string& aFile);

    // Appends one entry; raises on a file error or when the file no longer matches Describe.
    void Add(const TPackedEntry& aEntry);
    // Writes the central directory and the end of the cipher text.
    void Finish();

    // Bytes written to the descriptor so far.
    uint64_t Written() const { return FWritten; }

private:
    struct TCentral {
        std::string Name;
        uint32_t Crc = 0;
        uint64_t Size = 0, CompSize = 0, Offset = 0;
        uint16_t Time = 0, Date = 0, Method = 0, Flags = 0;
    };
    void Emit(const void* aData, size_t aSize);
    // Room for aSize bytes at the end of the plain buffer (flushing first when needed).
    unsigned char* Reserve(size_t aSize);
    void Commit(size_t aSize);
    void Flush(bool aFinal);

    int FFd;
    std::string FPath;
    std::string FPassword;
    std::unique_ptr<TAesCbcStream> FAes;
    std::vector<unsigned char> FPlain, FCipher;
    size_t FPlainLen = 0;
    uint64_t FOffset = 0;  // of the zip stream (before the AES layer)
    uint64_t FWritten = 0; // to the descriptor
    std::vector<TCentral> FEntries;
    bool FFinished = false;
};

} // namespace ostrolen
