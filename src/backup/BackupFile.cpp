#include "backup/BackupFile.hpp"

#include "crypto/FileCrypt.hpp"
#include "platform/CodePage.hpp"
#include "platform/Exception.hpp"
#include "platform/TempFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace ostrolen {

namespace {

std::string DirectoryOf(const std::string& path) {
    auto p = path.rfind('/');
    if (p == std::string::npos) return "./";
    return path.substr(0, p + 1);
}

} // namespace

TAesKey BackupAesKey() {
    return AesKeyFromHex(kBackupAesKeyHex, kBackupAesIvHex);
}

void WriteEncryptedBackup(const std::string& aInFile, const std::string& aTarget) {
    std::string dir = DirectoryOf(aTarget);
    TempFile part(dir, ".part");
    AesCbcEncryptFile(aInFile, part.Path(), BackupAesKey()); // flushed to disk before it returns
    if (::rename(part.Path().c_str(), aTarget.c_str()) != 0) {
        int e = errno;
        throw Exception("Nelze přejmenovat " + part.Path() + " na " + aTarget + ": " + std::strerror(e));
    }
    part.Release();
    // The new name must reach the disk too.
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
}

void DecryptBackupFile(const std::string& aInFile, const std::string& aOutFile) {
    AesCbcDecryptFile(aInFile, aOutFile, BackupAesKey());
}

TBackupContent DetectContent(const std::string& aFirstBytes) {
    if (aFirstBytes.rfind("PK\x03\x04", 0) == 0 || aFirstBytes.rfind("PK\x05\x06", 0) == 0)
        return TBackupContent::Zip;
    if (aFirstBytes.rfind("--\r\n", 0) == 0) return TBackupContent::HeaderAndDump;
    if (aFirstBytes.rfind("PGDMP", 0) == 0) return TBackupContent::Dump;
    return TBackupContent::Unknown;
}

long HeaderLength(const std::string& aStart) {
    if (aStart.rfind("--\r\n", 0) != 0) return 0;
    auto end = aStart.find("\r\n\r\n");
    if (end == std::string::npos || end + 4 > 4096) return -1;
    return static_cast<long>(end + 4);
}

std::vector<std::string> HeaderLines(const std::string& aHeader) {
    std::vector<std::string> lines;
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
    while (!lines.empty() && lines.back().empty())
        lines.pop_back();
    return lines;
}

} // namespace ostrolen
