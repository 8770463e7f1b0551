#pragma once
// A zip source that hands libzip an entry in its final form: the file's bytes in deflate
// blocks of the stored kind (no compression: the dumps are compressed already) and encrypted
// with the traditional PKWARE cipher under the archive password. libzip writes the archive
// around it (headers, names, central directory) and copies the data as they come.
//
// libzip 1.7 encrypts at about 67 MB/s (two library CRC calls per byte); this source does the
// same work at several times that speed, which is most of the cost of the zip step.
#include <cstdint>
#include <string>

struct zip;
struct zip_source;

namespace ostrolen {

// CRC-32 (the zip and PKWARE polynomial), continued from aCrc.
uint32_t Crc32(uint32_t aCrc, const unsigned char* aData, size_t aSize);

// The traditional PKWARE cipher (the zip format's "ZipCrypto").
class TPkwareCipher {
public:
    explicit TPkwareCipher(const std::string& aPassword);
    void Encrypt(unsigned char* aBuffer, size_t aSize);
    void Decrypt(unsigned char* aBuffer, size_t aSize);

private:
    void Update(unsigned char c);
    unsigned char StreamByte() const;
    uint32_t k0 = 0x12345678u, k1 = 0x23456789u, k2 = 0x34567890u;
};

// Size of the entry data the source produces for a file of aSize bytes: the 12-byte
// encryption header and deflate stored blocks of at most 65535 bytes with 5 bytes each.
uint64_t PkwareStoredSize(uint64_t aSize);

// Reads the file once for its CRC and returns a source for zip_file_add. The caller sets
// the entry's compression to deflate and its encryption method to traditional PKWARE without
// a password, so that libzip takes the data as they are. Raises on a file error.
zip_source* CreatePkwareSource(zip* aZip, const std::string& aPath, const std::string& aPassword);

} // namespace ostrolen
