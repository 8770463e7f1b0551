// The one-pass writer of the agent's backup file against the zip writer and the file cipher it
// stands in for: the same entries (names, sizes, CRCs, encryption), deflated, that read back
// through libzip, Info-ZIP's unzip, the backup reader and the AES layer, and files that change
// under it.
#include "backup/BackupPacker.hpp"
#include "backup/BackupFile.hpp"
#include "backup/BackupReader.hpp"
#include "backup/ZipArchive.hpp"
#include "crypto/FileCrypt.hpp"
#include "platform/Exception.hpp"
#include "platform/UniqueFd.hpp"
#include "support/TestSupport.hpp"

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace ostrolen;
namespace fs = std::filesystem;
using ostrolen::test::Slurp;

namespace {

// Each process gets its own directory, with "ref" holding the reference writer's inputs.
class BackupPacker : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ostrolen-packer-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "ref");
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string Write(const std::string& name, const std::string& data) {
        std::string p = (dir / name).string();
        std::ofstream(p, std::ios::binary) << data;
        return p;
    }
    // Packs the files (each with its header) into aOut.
    void Pack(const std::string& aOut, const std::vector<std::pair<std::string, std::string>>& aFiles,
              const std::string& aPassword, std::optional<TAesKey> aKey) {
        // The packer writes through this descriptor; aOut is passed as well and the file size is
        // compared afterwards.
        UniqueFd fd(::open(aOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        TBackupPacker p(fd.Get(), aOut, aPassword, aKey);
        for (const auto& [header, file] : aFiles)
            p.Add(TBackupPacker::Describe(fs::path(file).filename().string(), header, file));
        p.Finish();
        // The packer's own byte count must match what landed in the file.
        EXPECT_EQ(p.Written(), fs::file_size(aOut));
    }
    fs::path dir;
};

std::string Pattern(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed) ^ (i >> 9));
    return s;
}

TEST_F(BackupPacker, EntriesAroundBlockSizesReadBackThroughEveryReaderAndMatchTheZipWriter) {
    const std::string header = "--\r\n-- BackupType = 2\r\n--\r\n\r\n";
    // Sizes with the header around the 65535-byte block of the entry's data, an empty file and
    // more than one output buffer.
    const std::vector<size_t> sizes = {
        0, 1, 65535 - header.size(), 65536 - header.size(), 65535, 3 * 65535 + 7, (1u << 20) + 12345};
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> contents;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string data = Pattern(sizes[i], static_cast<unsigned>(i));
        // Zero-padded to eight digits, e.g. i = 3 gives "00000003.tmp".
        const std::string name = std::string(8 - std::to_string(i).size(), '0') + std::to_string(i) + ".tmp";
        // The zip writer's archive of the same entries: header and data in one file, same name.
        Write("ref/" + name, header + data);
        files.emplace_back(header, Write(name, data));
        contents.push_back(header + data);
    }
    // Covers the packer both with zip encryption and without it.
    for (const std::string password : {"wublantrik", ""}) {
        SCOPED_TRACE(password.empty() ? "without a password" : "with a password");
        const std::string zip = (dir / "packed.zip").string();
        Pack(zip, files, password, std::nullopt);

        const std::string ref = (dir / "ref.zip").string();
        {
            TZipWriter w;
            w.Password = password;
            w.Open(ref);
            for (size_t i = 0; i < sizes.size(); ++i)
                w.AddFile((dir / "ref" / fs::path(files[i].second).filename()).string());
            w.Save();
        }
        TZipReader mine(zip, password), theirs(ref, password);
        auto a = mine.Entries(), b = theirs.Entries();
        ASSERT_EQ(a.size(), sizes.size());
        ASSERT_EQ(b.size(), sizes.size());
        for (size_t i = 0; i < a.size(); ++i) {
            SCOPED_TRACE(sizes[i]);
            EXPECT_EQ(a[i].Name, fs::path(files[i].second).filename().string());
            EXPECT_EQ(a[i].Size, b[i].Size);
            EXPECT_EQ(a[i].CompressionMethod, 8) << "deflate";
            // Only entries over one block are held to the ratio; small ones have too little to
            // compress.
            if (sizes[i] > 65535) {
                EXPECT_LT(a[i].CompressedSize, a[i].Size / 2) << "compressed";
            }
            EXPECT_EQ(a[i].EncryptionMethod, b[i].EncryptionMethod);
            // Equal CRCs show the packer hashed header and data together like the reference.
            EXPECT_EQ(a[i].Crc, b[i].Crc);
            std::string back;
            mine.ReadEntry(a[i].Index, [&](const char* p, size_t n) { back.append(p, n); });
            EXPECT_TRUE(back == contents[i]) << "entry data differ";
        }
        {
            // The backup reader: the entries in order, each checked against its CRC.
            TBackupReader r(zip, "", password);
            ASSERT_EQ(r.Entries().size(), sizes.size());
            for (size_t i = 0; i < sizes.size(); ++i) {
                auto in = r.Open(i);
                std::string back(contents[i].size() + 10, '\0');
                size_t got = 0;
                for (size_t n; (n = in->Read(reinterpret_cast<unsigned char*>(back.data()) + got, 7000)) > 0;)
                    got += n;
                back.resize(got);
                EXPECT_TRUE(back == contents[i]) << "entry " << i << " differs in the backup reader";
            }
        }
        if (!password.empty()) {
            // The reader's own path for this layout checks the password and the data as libzip does.
            TZipReader wrong(zip, "wublantriK");
            // a[4] is the 65535-byte entry.
            EXPECT_THROW(wrong.ReadEntry(a[4].Index, [](const char*, size_t) {}), Exception);
            std::string damaged = (dir / "damaged.zip").string();
            fs::copy_file(zip, damaged, fs::copy_options::overwrite_existing);
            {
                std::fstream f(damaged, std::ios::in | std::ios::out | std::ios::binary);
                // Overwrites one byte mid-file; at least one entry must then fail its check.
                f.seekp(static_cast<long>(fs::file_size(damaged) / 2));
                f.put('\x5a');
            }
            TZipReader bad(damaged, password);
            bool failed = false;
            for (const auto& e : bad.Entries())
                try {
                    bad.ReadEntry(e.Index, [](const char*, size_t) {});
                } catch (const Exception&) {
                    failed = true;
                }
            EXPECT_TRUE(failed) << "a changed byte is noticed";
        }
        std::vector<std::string> unzip = {"/usr/bin/unzip", "-t"};
        // Without a password unzip gets no -P option.
        if (!password.empty()) unzip.insert(unzip.end(), {"-P", password});
        unzip.push_back(zip);
        auto t = test::Run(unzip);
        EXPECT_EQ(t.status, 0) << t.out << t.err;
    }
}

TEST_F(BackupPacker, TheAesLayerIsTheFileCipherOfTheWholeArchive) {
    std::vector<std::pair<std::string, std::string>> files = {
        {"--\r\n--\r\n\r\n", Write("0000000A.tmp", Pattern(300000, 3))}, {"", Write("0000000B.tmp", "x")}};
    const std::string plain = (dir / "plain.zip").string(), enc = (dir / "enc.backup").string(),
                      back = (dir / "back.zip").string();
    // The zip layer's random bytes differ between runs: the AES layer is checked by decrypting.
    Pack(enc, files, kBackupZipPassword, BackupAesKey());
    AesCbcDecryptFile(enc, back, BackupAesKey());
    // CBC output is a multiple of the 16-byte block and larger than the archive because of
    // padding.
    EXPECT_EQ(fs::file_size(enc) % 16, 0u);
    EXPECT_GT(fs::file_size(enc), fs::file_size(back));
    TZipReader z(back, kBackupZipPassword);
    auto e = z.Entries();
    ASSERT_EQ(e.size(), 2u);
    std::string data;
    z.ReadEntry(e[0].Index, [&](const char* p, size_t n) { data.append(p, n); });
    EXPECT_TRUE(data == "--\r\n--\r\n\r\n" + Pattern(300000, 3));
    // openssl, with the raw key and IV, must give the same bytes as AesCbcDecryptFile.
    auto dec = test::Run({"/usr/bin/openssl", "enc", "-d", "-aes-256-cbc", "-K", kBackupAesKeyHex, "-iv",
                          kBackupAesIvHex, "-in", enc, "-out", plain});
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_TRUE(Slurp(plain) == Slurp(back));
}

TEST_F(BackupPacker, AFileThatChangesAfterItsCrcWasTakenIsAnError) {
    for (const std::string change : {"shrink", "grow"}) {
        SCOPED_TRACE(change);
        std::string f = Write("0000000C.tmp", Pattern(100000, 5));
        // The description is taken from the file as it is now; its length is then changed before
        // packing.
        TPackedEntry e = TBackupPacker::Describe("0000000C.tmp", "", f);
        Write("0000000C.tmp", change == "shrink" ? Pattern(50000, 5) : Pattern(100001, 5));
        const std::string out = (dir / "out.zip").string();
        UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        TBackupPacker p(fd.Get(), out, kBackupZipPassword, BackupAesKey());
        // Adding an entry whose file shrank or grew since it was described must throw.
        EXPECT_THROW(p.Add(e), Exception);
    }
}

} // namespace
