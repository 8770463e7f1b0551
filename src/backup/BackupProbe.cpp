/*
 * Fills a TBackupProbe for a backup target while reading at most its first 64 KiB. ProbeBackup
 * stats the path and passes a directory to ProbeDirectory and anything else to ProbeFile.
 * ProbeFile recognises the content directly, or else decrypts the AES layer of those bytes with
 * keys from BackupKeysFor. It then decrypts the first zip entry and inflates it only up to
 * kHeaderReach bytes, before splitting off the header lines and their time. Any failure in
 * ProbeFile ends as text in Error, not as an exception.
 */
#include "backup/BackupProbe.hpp"

#include "backup/BackupFile.hpp"
#include "backup/Deflate.hpp"
#include "backup/PkwareSource.hpp"
#include "platform/UniqueFd.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrolen {

namespace {

// Enough for the zip entry's local header, the PKWARE header and a 4096-byte header even in
// stored deflate blocks.
constexpr size_t kPrefix = 64 * 1024;
// A little over the 4096 bytes within which HeaderLength needs the header to end.
constexpr size_t kHeaderReach = 4100;

// Little-endian; the caller checks that at + 1 is inside the string.
uint16_t Le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1])
                                                                         << 8);
}

// The plain text of the AES layer as far as aCipher reaches (whole blocks only); aCipher
// starts after the salt of a site-key file.
std::string DecryptPrefix(const std::string& aCipher, const TAesKey& aKey) {
    // false selects decryption.
    TAesCbcStream aes(aKey, false);
    // Only whole blocks are decrypted: 100 bytes give 96.
    const size_t n = aCipher.size() / 16 * 16;
    // Room for one more block than the input.
    std::string out(n + 16, '\0');
    const size_t got = aes.Update(reinterpret_cast<const unsigned char*>(aCipher.data()), n,
                                  reinterpret_cast<unsigned char*>(out.data()));
    // The stream may keep back a block, so got, not n, is the length kept.
    out.resize(got);
    return out;
}

// As much of a deflate stream as the header can take; the rest of the entry is not needed.
std::string Inflate(const std::string& aIn) {
    TInflater inflater;
    std::string out(kHeaderReach, '\0');
    const auto* in = reinterpret_cast<const unsigned char*>(aIn.data());
    size_t inSize = aIn.size(), got = 0;
    // Stops when the output reaches kHeaderReach, the input runs out, or the deflate stream ends.
    while (got < out.size() && inSize > 0 && !inflater.Finished()) {
        const size_t n = inflater.Inflate(in, inSize, reinterpret_cast<unsigned char*>(out.data()) + got,
                                          out.size() - got);
        // No progress means the input is cut off. The bytes decoded so far are still returned.
        if (n == 0) break;
        got += n;
    }
    out.resize(got);
    return out;
}

// The start of the first batch file inside the zip archive that begins aZip.
std::string FirstEntryStart(const std::string& aZip, const std::string& aPassword) {
    // A local header is at least 30 bytes and must begin with its signature.
    if (aZip.size() < 30 || aZip.compare(0, 4, "PK\x03\x04") != 0)
        throw std::runtime_error("the zip archive has no entry");
    const uint16_t flags = Le16(aZip, 6), method = Le16(aZip, 8);
    // The data follow the fixed 30 bytes, the name and the extra field, whose lengths are at
    // offsets 26 and 28.
    const size_t at = 30u + Le16(aZip, 26) + Le16(aZip, 28);
    if (at > aZip.size()) throw std::runtime_error("the zip entry header is damaged");
    std::string data = aZip.substr(at);
    // Flag bit 0: the whole slice is decrypted, then the 12-byte encryption header is dropped. Its
    // check byte is not compared here.
    if (flags & 1) {
        if (data.size() < 12) throw std::runtime_error("the zip entry is damaged");
        TPkwareCipher cipher(aPassword);
        cipher.Decrypt(reinterpret_cast<unsigned char*>(data.data()), data.size());
        data.erase(0, 12);
    }
    // Method 0 is stored data and method 8 is deflate.
    if (method == 0) return data.substr(0, kHeaderReach);
    if (method == 8) return Inflate(data);
    throw std::runtime_error("the zip entry uses an unknown compression method " + std::to_string(method));
}

void ProbeFile(const std::string& aTarget, TBackupProbe& p) {
    // O_NONBLOCK keeps the open from hanging on a FIFO; the fstat below then rejects anything that
    // is not a regular file.
    UniqueFd fd(::open(aTarget.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        p.Error = std::string("cannot open: ") + std::strerror(errno);
        return;
    }
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        p.Error = "not a regular file";
        return;
    }
    p.Size = static_cast<uint64_t>(st.st_size);
    p.Modified = st.st_mtime;
    std::string prefix(kPrefix, '\0');
    const ssize_t n = ReadFull(fd.Get(), prefix.data(), prefix.size());
    if (n < 0) {
        p.Error = std::string("cannot read: ") + std::strerror(errno);
        return;
    }
    // A file shorter than 64 KiB leaves a shorter prefix.
    prefix.resize(static_cast<size_t>(n));
    try {
        std::string plain = prefix;
        TBackupContent content = DetectContent(plain.substr(0, 8));
        std::string zipPassword = kBackupZipPassword;
        // Only a file of whole AES blocks, at least 32 bytes long, is tried as cipher text.
        if (content == TBackupContent::Unknown && st.st_size % 16 == 0 && st.st_size >= 32) {
            // A file written with the site key starts with its salt and needs the key file.
            const TBackupKeys keys = BackupKeysFor(prefix, BackupKeyFileSetting());
            plain = DecryptPrefix(prefix.substr(keys.Prefix.size()), keys.Aes);
            // Both the zip password and the content come from the decrypted bytes.
            zipPassword = keys.ZipPassword;
            content = DetectContent(plain.substr(0, 8));
        }
        if (content == TBackupContent::Unknown) throw std::runtime_error("not a backup of this agent");
        const std::string start =
            content == TBackupContent::Zip ? FirstEntryStart(plain, zipPassword) : plain;
        // A negative value means the header does not end within reach, and 0 means there is no
        // header at all.
        const long h = HeaderLength(start);
        if (h <= 0)
            throw std::runtime_error(h < 0 ? "the backup header is damaged" : "the backup has no header");
        p.Header = HeaderLines(start.substr(0, static_cast<size_t>(h)));
        // The second header line must begin with the BackupType key, otherwise the file is treated
        // as damaged.
        if (p.Header.size() < 2 || p.Header[1].rfind("-- BackupType = ", 0) != 0)
            throw std::runtime_error("the backup header is damaged");
        p.HeaderTime = HeaderTimeOf(p.Header);
    } catch (const std::exception& e) {
        // Header lines already split are dropped, so a probe with Error set never shows a header.
        p.Header.clear();
        p.Error = e.what();
    }
}

// Sums the sizes of the regular files directly inside. lstat skips symbolic links. Modified is
// taken from a non-empty base.tar.gz.
void ProbeDirectory(const std::string& aTarget, TBackupProbe& p) {
    p.Directory = true;
    bool base = false, manifest = false;
    if (const DirPtr d(::opendir(aTarget.c_str())); d) {
        while (dirent* e = ::readdir(d.get())) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::lstat((aTarget + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            p.Size += static_cast<uint64_t>(st.st_size);
            if (name == "base.tar.gz" && st.st_size > 0) {
                base = true;
                p.Modified = st.st_mtime;
            }
            if (name == "backup_manifest") manifest = true;
        }
    } else {
        p.Error = std::string("cannot list: ") + std::strerror(errno);
        return;
    }
    // Only the first missing file is reported, base.tar.gz before backup_manifest.
    if (!base)
        p.Error = "the base backup has no base.tar.gz";
    else if (!manifest)
        p.Error = "the base backup has no backup_manifest";
}

} // namespace

TBackupProbe ProbeBackup(const std::string& aTarget) {
    TBackupProbe p;
    struct stat st {};
    // stat follows symbolic links, so a link to a backup is probed as the backup itself.
    if (::stat(aTarget.c_str(), &st) != 0) {
        p.Error = errno == ENOENT ? "missing" : std::string("cannot read: ") + std::strerror(errno);
        return p;
    }
    p.Exists = true;
    if (S_ISDIR(st.st_mode))
        ProbeDirectory(aTarget, p);
    else
        ProbeFile(aTarget, p);
    return p;
}

std::optional<std::time_t> HeaderTimeOf(const std::vector<std::string>& aHeader) {
    static const std::string kComment = "-- UserComment = ";
    for (const auto& line : aHeader) {
        if (line.rfind(kComment, 0) != 0) continue;
        // Agent;DB;FIRM;DD.MM.YYYY HH:MM:SS;(64bit): the time is the fourth field.
        std::string rest = line.substr(kComment.size());
        // Drops three fields. A line with fewer than three semicolons leaves rest empty, and
        // strptime then fails.
        for (int i = 0; i < 3; ++i) {
            const auto semi = rest.find(';');
            if (semi == std::string::npos) {
                rest.clear();
                break;
            }
            rest.erase(0, semi + 1);
        }
        std::tm tm{};
        const char* end = ::strptime(rest.c_str(), "%d.%m.%Y %H:%M:%S", &tm);
        // The time must be followed by ';' or the end of the line; otherwise the next UserComment
        // line is tried.
        if (!end || (*end != ';' && *end != '\0')) continue;
        // -1 lets mktime work out daylight saving time itself.
        tm.tm_isdst = -1;
        const std::time_t t = std::mktime(&tm);
        // A time mktime cannot represent returns -1, and the search goes on.
        if (t != static_cast<std::time_t>(-1)) return t;
    }
    return std::nullopt;
}

} // namespace ostrolen
