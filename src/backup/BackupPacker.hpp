#pragma once
// The agent's backup file written in one pass. Each entry is a backup header followed by one
// pg_dump output, deflated (ISA-L, level 1) as the data arrive and encrypted with the
// traditional PKWARE cipher; the archive goes, as it is produced, through AES-256-CBC straight
// into the target file. Nothing is written to an intermediate file and nothing is read back.
//
// An entry's CRC and sizes are known only at its end, and the CBC layer cannot be patched
// afterwards: the entries are therefore written in the zip format's streamed form (general
// purpose flag 3): zeros in the local header, the values in a data descriptor after the data
// and in the central directory. Every zip reader takes them from the central directory;
// unzip checks the password by the high byte of the entry's time, as the format says for this
// form. Memory use is a few buffers of about 1 MB, whatever the size of the dumps.
#include "backup/Deflate.hpp"
#include "crypto/FileCrypt.hpp"

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrolen {

class TPkwareCipher;

// What the central directory keeps of an entry.
struct TZipEntryRecord {
    std::string Name;
    uint32_t Crc = 0;
    uint64_t Size = 0, CompSize = 0, Offset = 0;
    uint16_t Time = 0, Date = 0, Method = 0, Flags = 0;
};

// One entry produced as its data arrive: local header, (encryption header,) deflate data and
// data descriptor go to the sink in order. aHeader is put in front of the data.
class TZipEntryWriter {
public:
    TZipEntryWriter(std::string aName, const std::string& aHeader, const std::string& aPassword,
                    time_t aMTime, TByteSink aSink);
    ~TZipEntryWriter();
    TZipEntryWriter(const TZipEntryWriter&) = delete;
    TZipEntryWriter& operator=(const TZipEntryWriter&) = delete;

    void Write(const void* aData, size_t aSize);
    // Ends the data and writes the data descriptor; the record's Offset is left 0.
    TZipEntryRecord Finish();
    // Bytes of entry data (after the header) so far.
    uint64_t DataSize() const { return FRecord.Size - FHeaderSize; }

private:
    void Out(const unsigned char* aData, size_t aSize);
    TZipEntryRecord FRecord;
    TByteSink FSink;
    TDeflater FDeflater;
    std::unique_ptr<TPkwareCipher> FCipher;
    std::vector<unsigned char> FScratch;
    uint64_t FHeaderSize = 0;
    bool FFinished = false;
};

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
    // aZipPassword empty: entries without encryption. aKey empty: no AES layer. aPrefix is
    // written in front of the cipher text as it is (the salt of a site key's file).
    TBackupPacker(int aFd, std::string aPath, std::string aZipPassword, std::optional<TAesKey> aKey,
                  std::string aPrefix = "");
    ~TBackupPacker();
    TBackupPacker(const TBackupPacker&) = delete;
    TBackupPacker& operator=(const TBackupPacker&) = delete;

    // Reads aFile once for its size and CRC (with aHeader in front). Raises on a file error.
    static TPackedEntry Describe(const std::string& aName, const std::string& aHeader,
                                 const std::string& aFile);

    // Appends one entry from its file; raises on a file error or when the file no longer
    // matches Describe.
    void Add(const TPackedEntry& aEntry);

    // Streamed entries: the bytes of a TZipEntryWriter go through Append (directly, or later
    // from where they waited), then Record adds the entry, which began at aOffset, to the
    // central directory.
    void Append(const void* aData, size_t aSize) { Emit(aData, aSize); }
    uint64_t Offset() const { return FOffset; }
    void Record(TZipEntryRecord aRecord, uint64_t aOffset);
    const std::string& Password() const { return FPassword; }

    // Writes the central directory and the end of the cipher text.
    void Finish();

    // Bytes written to the descriptor so far.
    uint64_t Written() const { return FWritten; }

private:
    void Emit(const void* aData, size_t aSize);
    void Flush(bool aFinal);

    int FFd;
    std::string FPath;
    std::string FPassword;
    std::unique_ptr<TAesCbcStream> FAes;
    std::vector<unsigned char> FPlain, FCipher;
    size_t FPlainLen = 0;
    uint64_t FOffset = 0;  // of the zip stream (before the AES layer)
    uint64_t FWritten = 0; // to the descriptor
    std::vector<TZipEntryRecord> FEntries;
    bool FFinished = false;
};

} // namespace ostrolen
