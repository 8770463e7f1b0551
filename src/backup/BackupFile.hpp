#pragma once
// The backup files the agent writes, and reading them back: the built-in zip password and
// AES key of the agent's logical backups, writing the encrypted file without ever putting an
// earlier backup at risk, and splitting a batch file into its header and its pg_dump data.
#include "crypto/FileCrypt.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace ostrolen {

inline constexpr const char* kBackupZipPassword = "wublantrik";
inline constexpr const char* kBackupAesKeyHex =
    "5C0E9A3F7B21D64E8F03A6C9B5172E4DF8A0C36E91B7254D0F6A8C3E19B2D750";
inline constexpr const char* kBackupAesIvHex = "E3A17C52F06B94D8A2C5E71B3F9D0648";

// The AES key and IV above.
TAesKey BackupAesKey();

// Encrypts aInFile with the agent's AES key into aTarget. The cipher text goes to a new
// temporary file beside aTarget, is flushed to disk and then renamed over aTarget, so a crash
// or a full disk never leaves a half-written file at aTarget nor destroys the file that was
// there. Raises (ECryptException or ostrolen::Exception) on failure, the temporary file gone.
void WriteEncryptedBackup(const std::string& aInFile, const std::string& aTarget);

// Decrypts a file of the agent's AES layer into aOutFile.
void DecryptBackupFile(const std::string& aInFile, const std::string& aOutFile);

// What a file starts with.
enum class TBackupContent { Zip, HeaderAndDump, Dump, Unknown };
TBackupContent DetectContent(const std::string& aFirstBytes);

// Length of the backup header at the start of a batch file ("--" CR LF … "--" CR LF CR LF),
// 0 when the data do not start with one (a dump without header). -1 when the data start like
// a header but it does not end within the first 4096 bytes.
long HeaderLength(const std::string& aStart);

// The lines of a header without their line ends (the final empty line dropped), converted
// from Windows-1250.
std::vector<std::string> HeaderLines(const std::string& aHeader);

} // namespace ostrolen
