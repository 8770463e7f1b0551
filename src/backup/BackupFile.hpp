#pragma once
// The backup files the agent writes, and reading them back: the zip password and AES key of
// the agent's logical backups (built in, or derived from a site key), writing the encrypted
// file without ever putting an earlier backup at risk, and splitting a batch file into its
// header and its pg_dump data.
#include "crypto/FileCrypt.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ostrolen {

inline constexpr const char* kBackupZipPassword = "wublantrik";
inline constexpr const char* kBackupAesKeyHex =
    "5C0E9A3F7B21D64E8F03A6C9B5172E4DF8A0C36E91B7254D0F6A8C3E19B2D750";
inline constexpr const char* kBackupAesIvHex = "E3A17C52F06B94D8A2C5E71B3F9D0648";

// The AES key and IV above.
TAesKey BackupAesKey();

// The keys of one backup file. With a site key the file starts with "Salted__" and eight
// random bytes, and the AES key and IV are PBKDF2-HMAC-SHA256 (10,000 rounds) of the key
// file's first line with that salt: the layout of `openssl enc -aes-256-cbc -pbkdf2`, so
// `openssl enc -d -aes-256-cbc -pbkdf2 -pass file:KEYFILE` opens it. The zip password is then
// derived too (32 hexadecimal digits, PBKDF2 with the salt followed by "zip").
struct TBackupKeys {
    TAesKey Aes;
    std::string Prefix; // written in front of the cipher text ("Salted__" + salt), or empty
    std::string ZipPassword;
    bool SiteKey = false;
};
inline constexpr size_t kSaltedPrefixSize = 16;

// The site key setting (OSTROLEN_BACKUP_KEY_FILE): the path of the key file, empty when not
// set. The one place the setting is read.
std::string BackupKeyFileSetting();
// The secret of a key file: its first line. Raises unless the file is a regular file that
// only its owner (this user or root) can read or write, and the line is not empty.
std::string ReadBackupKeyFile(const std::string& aPath);
// Keys for a new file: from the site key when aKeyFile is given (a fresh salt), else built in.
TBackupKeys NewBackupKeys(const std::string& aKeyFile);
// Keys for reading a file that starts with aStart (its first 16 bytes at least): a file that
// starts with "Salted__" needs aKeyFile; any other file is taken as the built-in layout.
TBackupKeys BackupKeysFor(const std::string& aStart, const std::string& aKeyFile);
bool HasSaltedPrefix(const std::string& aStart);

// Puts a finished ".part" file in place of aTarget. aFd is the descriptor the file was
// created and written through (it is synced here); the name aPart must still be that very
// file (fstat of the descriptor against lstat of the name), otherwise nothing is renamed and
// the part is left to its owner. aBeforeRename, when given, runs between that check and the
// rename (the earlier generations move on there). The directory is synced after the rename.
// Raises.
void CommitPart(int aFd, const std::string& aPart, const std::string& aTarget,
                const std::function<void()>& aBeforeRename = {});

// Encrypts aInFile with the agent's AES key (the site key when aKeyFile is given) into
// aTarget. The cipher text goes to a new temporary file beside aTarget through the descriptor
// of its exclusive create, is flushed to disk and then renamed over aTarget (CommitPart), so
// a crash or a full disk never leaves a half-written file at aTarget nor destroys the file
// that was there. Raises (ECryptException or ostrolen::Exception), the temporary file gone.
void WriteEncryptedBackup(const std::string& aInFile, const std::string& aTarget,
                          const std::string& aKeyFile = "");

// Decrypts a file of the agent's built-in AES layer into aOutFile.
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
