/*
 * Encrypts backup files in the layout of `openssl enc` with AES-256-CBC and PBKDF2, and reads the
 * start of decrypted backups. With a site key file, NewBackupKeys draws a random salt and derives
 * the key, IV and zip password from the file's first line. WriteEncryptedBackup then writes
 * "Salted__", the salt and the ciphertext to a temporary part file, which CommitPart syncs, checks
 * and renames over the target. Without a key file, the built-in key and zip password are used and
 * no prefix is written; on reading, BackupKeysFor tells the two cases apart by that prefix.
 * DetectContent, HeaderLength and HeaderLines recognise a zip, a text header followed by a dump,
 * or a bare dump, and split the CRLF header into lines.
 */
#include "backup/BackupFile.hpp"

#include "crypto/CryptLib.hpp"
#include "crypto/FileCrypt.hpp"
#include "platform/CodePage.hpp"
#include "platform/Exception.hpp"
#include "platform/Settings.hpp"
#include "platform/TempFile.hpp"
#include "platform/UniqueFd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ostrolen {

namespace {

constexpr int kKdfRounds = 10000; // openssl enc -pbkdf2's default
const std::string kSalted = "Salted__";

std::string DirectoryOf(const std::string& path) {
    auto p = path.rfind('/');
    // A bare file name means the current directory. The result ends with '/', e.g. "/b/x.bak"
    // gives "/b/".
    if (p == std::string::npos) return "./";
    return path.substr(0, p + 1);
}

[[noreturn]] void RaiseFile(const std::string& what, const std::string& path) {
    // errno is saved before the message is built, since building it may change errno.
    int e = errno;
    throw Exception(what + " " + path + ": " + std::strerror(e));
}

std::vector<unsigned char> Pbkdf2(const std::string& aSecret, const std::string& aSalt, size_t aLength) {
    std::vector<unsigned char> out(aLength);
    if (PKCS5_PBKDF2_HMAC(aSecret.data(), static_cast<int>(aSecret.size()),
                          reinterpret_cast<const unsigned char*>(aSalt.data()),
                          static_cast<int>(aSalt.size()), kKdfRounds, EVP_sha256(), static_cast<int>(aLength),
                          out.data()) != 1)
        throw ECryptException("Chyba při odvození klíče zálohy", "PKCS5_PBKDF2_HMAC");
    return out;
}

TBackupKeys SiteKeys(const std::string& aSecret, const std::string& aSalt) {
    TBackupKeys k;
    k.SiteKey = true;
    // The header openssl writes: the "Salted__" magic followed by the salt itself.
    k.Prefix = kSalted + aSalt;
    // The 48 bytes are split as openssl enc -pbkdf2 splits them: 32 for the AES-256 key, then 16
    // for the IV. The buffer is zeroed after copying.
    auto kiv = Pbkdf2(aSecret, aSalt, 48);
    std::memcpy(k.Aes.key.data(), kiv.data(), 32);
    std::memcpy(k.Aes.iv.data(), kiv.data() + 32, 16);
    std::fill(kiv.begin(), kiv.end(), 0);
    static const char* hex = "0123456789abcdef";
    // A second derivation, with "zip" appended to the salt, gives 16 bytes written as 32
    // lower-case hex digits; byte 0xA7 becomes "a7".
    for (unsigned char b : Pbkdf2(aSecret, aSalt + "zip", 16)) {
        k.ZipPassword += hex[b >> 4];
        k.ZipPassword += hex[b & 15];
    }
    return k;
}

} // namespace

TAesKey BackupAesKey() {
    return AesKeyFromHex(kBackupAesKeyHex, kBackupAesIvHex);
}

std::string BackupKeyFileSetting() {
    return settings::Lookup("OSTROLEN_BACKUP_KEY_FILE").value_or("");
}

// Not settings::ReadSecretFile: the secret must be exactly what `openssl enc -pass file:` takes
// (the first line up to '\n', a '\r' kept), or openssl would derive other keys from the file.
std::string ReadBackupKeyFile(const std::string& aPath) {
    // O_NOFOLLOW refuses a symbolic link as the last path component. O_NONBLOCK keeps the open
    // from waiting on a FIFO, which the S_ISREG check below then rejects.
    UniqueFd fd(::open(aPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) RaiseFile("Nelze otevřít soubor klíče záloh", aPath);
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0) RaiseFile("Nelze číst soubor klíče záloh", aPath);
    // Accepts only a regular file with no group or other permission bits, owned by the effective
    // user or root; mode 0640 fails because 0640 & 077 is 040.
    if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0))
        throw Exception(
            "Soubor klíče záloh " + aPath +
            " odmítnut: musí to být obyčejný soubor, který smí číst jen jeho vlastník (chmod 600)");
    std::string text(1024, '\0');
    ssize_t n = ReadFull(fd.Get(), text.data(), text.size());
    if (n < 0) RaiseFile("Nelze číst soubor klíče záloh", aPath);
    text.resize(static_cast<size_t>(n));
    // The first line, as `openssl enc -pass file:` reads it.
    const auto nl = text.find('\n');
    // At most 1024 bytes are read. If all 1024 arrive with no newline, the first line does not
    // fit; 1023 bytes without a newline are taken whole.
    if (nl == std::string::npos && text.size() == 1024)
        throw Exception("Soubor klíče záloh " + aPath + ": první řádek je delší než 1023 znaků");
    // With no newline, substr takes the whole text. A '\r' before the '\n' stays in the secret.
    std::string secret = text.substr(0, nl);
    std::fill(text.begin(), text.end(), '\0');
    if (secret.empty()) throw Exception("Soubor klíče záloh " + aPath + " nemá na prvním řádku žádný klíč");
    return secret;
}

bool HasSaltedPrefix(const std::string& aStart) {
    // Requires the full prefix length, magic plus salt, but compares only the magic.
    return aStart.size() >= kSaltedPrefixSize && aStart.compare(0, kSalted.size(), kSalted) == 0;
}

TBackupKeys NewBackupKeys(const std::string& aKeyFile) {
    // Without a key file: the built-in key, an empty prefix and the built-in zip password, with
    // SiteKey false.
    if (aKeyFile.empty()) return TBackupKeys{BackupAesKey(), "", kBackupZipPassword, false};
    std::string salt(8, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), 8) != 1)
        throw ECryptException("Chyba při odvození klíče zálohy", "RAND_bytes");
    return SiteKeys(ReadBackupKeyFile(aKeyFile), salt);
}

TBackupKeys BackupKeysFor(const std::string& aStart, const std::string& aKeyFile) {
    // A file without the magic is read with the built-in keys. Otherwise the salt is read back
    // from the 8 bytes after the magic, so the same key file yields the same key, IV and zip
    // password as when writing.
    if (!HasSaltedPrefix(aStart)) return NewBackupKeys("");
    if (aKeyFile.empty())
        throw Exception("Záloha je zašifrována klíčem místa (OSTROLEN_BACKUP_KEY_FILE): zadejte --key-file");
    return SiteKeys(ReadBackupKeyFile(aKeyFile), aStart.substr(kSalted.size(), 8));
}

void CommitPart(int aFd, const std::string& aPart, const std::string& aTarget,
                const std::function<void()>& aBeforeRename) {
    // The data is synced before the rename, so the target name never points at unwritten content.
    if (::fsync(aFd) != 0) RaiseFile("Chyba zápisu souboru", aPart);
    struct stat mine {
    }, named{};
    if (::fstat(aFd, &mine) != 0) RaiseFile("Chyba čtení souboru", aPart);
    // The path must still name the regular file written through aFd (same device and inode);
    // otherwise the target is left untouched.
    if (::lstat(aPart.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != mine.st_dev ||
        named.st_ino != mine.st_ino)
        throw Exception("Soubor " + aPart + " byl během zápisu zálohy nahrazen jiným; záloha " + aTarget +
                        " nebyla změněna");
    // Runs only after every check passed, just before the rename.
    if (aBeforeRename) aBeforeRename();
    if (::rename(aPart.c_str(), aTarget.c_str()) != 0) {
        int e = errno;
        throw Exception("Nelze přejmenovat " + aPart + " na " + aTarget + ": " + std::strerror(e));
    }
    // The new name must reach the disk too.
    UniqueFd dfd(::open(DirectoryOf(aTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // If the directory cannot be opened, its sync is skipped without an error.
    if (dfd) ::fsync(dfd.Get());
}

void WriteEncryptedBackup(const std::string& aInFile, const std::string& aTarget,
                          const std::string& aKeyFile) {
    const TBackupKeys keys = NewBackupKeys(aKeyFile);
    UniqueFd in(::open(aInFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) RaiseFile("Nelze otevřít soubor", aInFile);
    UniqueFd out;
    // The part file lives in the target's directory, so the rename stays on one file system.
    TempFile part(DirectoryOf(aTarget), ".part", out);
    if (!WriteAll(out.Get(), keys.Prefix.data(), keys.Prefix.size()))
        RaiseFile("Chyba zápisu souboru", part.Path());
    TAesCbcStream aes(keys.Aes, true);
    // The output buffer is 32 bytes larger than the input buffer, for the block carried over plus
    // padding.
    std::vector<unsigned char> buf(1 << 20), enc((1 << 20) + 32);
    for (;;) {
        // A read of 0 marks the end. Final then writes the last padded block and the loop stops;
        // data before it goes through Update.
        ssize_t n = ReadFull(in.Get(), buf.data(), buf.size());
        if (n < 0) RaiseFile("Chyba čtení souboru", aInFile);
        size_t len =
            n > 0 ? aes.Update(buf.data(), static_cast<size_t>(n), enc.data()) : aes.Final(enc.data());
        if (!WriteAll(out.Get(), enc.data(), len)) RaiseFile("Chyba zápisu souboru", part.Path());
        if (n == 0) break;
    }
    CommitPart(out.Get(), part.Path(), aTarget);
    // Release is reached only after a successful commit.
    part.Release();
}

void DecryptBackupFile(const std::string& aInFile, const std::string& aOutFile) {
    // Decrypts with the built-in key only.
    AesCbcDecryptFile(aInFile, aOutFile, BackupAesKey());
}

TBackupContent DetectContent(const std::string& aFirstBytes) {
    // The ZIP local file header or end-of-central-directory signature; the latter starts an empty
    // archive.
    if (aFirstBytes.rfind("PK\x03\x04", 0) == 0 || aFirstBytes.rfind("PK\x05\x06", 0) == 0)
        return TBackupContent::Zip;
    if (aFirstBytes.rfind("--\r\n", 0) == 0) return TBackupContent::HeaderAndDump;
    // "PGDMP" opens a pg_dump archive in custom format.
    if (aFirstBytes.rfind("PGDMP", 0) == 0) return TBackupContent::Dump;
    return TBackupContent::Unknown;
}

long HeaderLength(const std::string& aStart) {
    if (aStart.rfind("--\r\n", 0) != 0) return 0;
    auto end = aStart.find("\r\n\r\n");
    // Returns 0 when there is no header and -1 when the blank line ends beyond 4096 bytes.
    // Otherwise it returns the length including CRLFCRLF: "--\r\nA\r\n\r\n" gives 9.
    if (end == std::string::npos || end + 4 > 4096) return -1;
    return static_cast<long>(end + 4);
}

std::vector<std::string> HeaderLines(const std::string& aHeader) {
    std::vector<std::string> lines;
    // The header is decoded from Windows-1250 before splitting.
    std::string text = codepage::FromWin1250(aHeader);
    size_t i = 0;
    while (i < text.size()) {
        size_t j = text.find("\r\n", i);
        if (j == std::string::npos) {
            lines.push_back(text.substr(i));
            break;
        }
        lines.push_back(text.substr(i, j - i));
        i = j + 2;
    }
    // Drops trailing empty lines: "--\r\nA\r\n\r\n" gives ["--", "A"].
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

} // namespace ostrolen
