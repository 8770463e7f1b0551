/*
 * Exercises the backup file layer through its public functions. It covers how the text header is
 * found and split, how content is told apart by its first bytes, the encrypted write that replaces
 * its target only when complete, and the commit of a ".part" file. It also covers the site key
 * file rules, both CRC-32 functions, deflate round trips, the PKWARE cipher, and zip archives read
 * back by unzip and the zip reader. Disk tests share the EncryptedBackup fixture, a private
 * temporary directory per process removed after each test. Several checks run /usr/bin/openssl and
 * /usr/bin/unzip through test::Run, so those binaries must be installed.
 */
#include "backup/BackupFile.hpp"
#include "backup/BackupReader.hpp"
#include "backup/Deflate.hpp"
#include "backup/PkwareSource.hpp"
#include "backup/ZipArchive.hpp"
#include "crypto/FileCrypt.hpp"
#include "platform/Exception.hpp"
#include "platform/TempFile.hpp"
#include "platform/UniqueFd.hpp"
#include "support/TestSupport.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace ostrolen;
namespace fs = std::filesystem;
using ostrolen::test::Slurp;

namespace {

// The header counts only when its closing empty line lies within the first 4096 bytes. Data that
// starts with the dump or is empty gives 0, and a header with no empty line gives -1.
TEST(BackupHeader, LengthFindsTheEmptyLineWithinTheFirstBlock) {
    // The dump in the first case starts right after the "\r\n\r\n" that ends h, so h.size() is the
    // expected length.
    const std::string h = "--\r\n-- BackupType = 2\r\n-- Author = x\r\n--\r\n\r\n";
    struct Case {
        std::string data;
        long length;
    };
    // The 4096-byte comment alone pushes the closing empty line past the first block, so this case
    // must give -1.
    std::string longHeader = "--\r\n-- UserComment = " + std::string(4096, 'c') + "\r\n--\r\n\r\n";
    std::string exact = "--\r\n-- UserComment = ";
    const std::string tail = "\r\n--\r\n\r\n";
    // Pads the comment so that prefix, padding and tail total exactly 4096 bytes, with the closing
    // "\r\n" as the block's last two bytes; the ASSERT guards this arithmetic if the prefix or
    // tail change.
    exact += std::string(4096 - exact.size() - tail.size(), 'c') + tail;
    ASSERT_EQ(exact.size(), 4096u);
    for (const Case& c : {Case{h + "PGDMP\r\n\r\nrest", static_cast<long>(h.size())},
                          Case{"PGDMP\x01\x0e", 0}, Case{"", 0}, Case{"--\r\n-- BackupType = 2\r\n", -1},
                          Case{longHeader + "PGDMP", -1}, Case{exact + "PGDMP", 4096}}) {
        EXPECT_EQ(HeaderLength(c.data), c.length) << c.data.substr(0, 40);
    }
    // Lines are split on CRLF and end before the empty line, so the four "--" lines of h come back
    // without it.
    EXPECT_EQ(HeaderLines(h), (std::vector<std::string>{"--", "-- BackupType = 2", "-- Author = x", "--"}));
    // The single byte \xE8 comes back as the UTF-8 "č", so header text is converted to UTF-8 when
    // split.
    EXPECT_EQ(HeaderLines("--\r\n-- Author = \xE8\r\n"), (std::vector<std::string>{"--", "-- Author = č"}));
}

TEST(BackupContent, IsToldByTheFirstBytes) {
    // Both the local file signature and the end-of-archive signature count as Zip, so an archive
    // with no entries is still recognized.
    EXPECT_EQ(DetectContent(std::string("PK\x03\x04", 4)), TBackupContent::Zip);
    EXPECT_EQ(DetectContent(std::string("PK\x05\x06", 4)), TBackupContent::Zip); // empty archive
    // A leading "--\r\n" means a text header before the dump, while "PGDMP" at offset 0 means a
    // bare dump.
    EXPECT_EQ(DetectContent("--\r\n-- B"), TBackupContent::HeaderAndDump);
    EXPECT_EQ(DetectContent("PGDMP\x01"), TBackupContent::Dump);
    // Bytes that match none of the known starts give Unknown rather than an exception.
    EXPECT_EQ(DetectContent("\x8a\x11\x02"), TBackupContent::Unknown);
}

// The directory name carries the process id so parallel test processes do not collide; remove_all
// first clears leftovers from an earlier process with the same id.
class EncryptedBackup : public ::testing::Test {
protected:
    void SetUp() override {
        dir = fs::temp_directory_path() / ("ostrolen-bf-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Counts every entry, hidden or not, so a leftover work file beside the target raises the
    // count.
    size_t Count() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
    fs::path dir;
};

// The target already exists with other content, so the write must replace it.
TEST_F(EncryptedBackup, ReplacesTheTargetOnlyWhenComplete) {
    std::ofstream(dir / "zaloha.backup") << "previous";
    std::ofstream(dir / "archive.zip", std::ios::binary) << std::string(70000, 'z');
    WriteEncryptedBackup((dir / "archive.zip").string(), (dir / "zaloha.backup").string());
    // Only archive.zip and zaloha.backup may remain after a successful write.
    EXPECT_EQ(Count(), 2u) << "no work file left beside the target";
    // Decrypting back and comparing with the 70000 'z' bytes shows the full archive went through.
    DecryptBackupFile((dir / "zaloha.backup").string(), (dir / "plain").string());
    EXPECT_EQ(Slurp(dir / "plain"), std::string(70000, 'z'));
    struct stat st {};
    ::stat((dir / "zaloha.backup").c_str(), &st);
    // The target ends with owner-only permissions, whatever mode the previous file had.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A failure (here the archive is missing) leaves the previous file as it was.
    fs::remove(dir / "plain");
    std::string before = Slurp(dir / "zaloha.backup");
    // The missing archive makes the write throw after it may have started; the target and the
    // entry count must both be unchanged.
    EXPECT_THROW(WriteEncryptedBackup((dir / "missing.zip").string(), (dir / "zaloha.backup").string()),
                 Exception);
    EXPECT_EQ(Slurp(dir / "zaloha.backup"), before);
    EXPECT_EQ(Count(), 2u);
    // A target directory that does not exist: nothing is written anywhere.
    EXPECT_THROW(
        WriteEncryptedBackup((dir / "archive.zip").string(), (dir / "no" / "zaloha.backup").string()),
        Exception);
    // With a nonexistent directory no file is created in dir either.
    EXPECT_EQ(Count(), 2u);
}

// Between the creation of the ".part" file and its rename, another user who can write to the
// target directory swaps the name for something else: the target must never become that.
TEST_F(EncryptedBackup, APartWhoseNameNoLongerIsTheWrittenFileIsNeverRenamed) {
    // victim is the file a swapped-in link could try to put in the target's place.
    std::ofstream(dir / "victim") << "root's file";
    struct Case {
        const char* swap;
    };
    for (const Case& c :
         {Case{"symlink"}, Case{"other file"}, Case{"hard link to the victim"}, Case{"removed"}}) {
        SCOPED_TRACE(c.swap);
        std::ofstream(dir / "zaloha.backup") << "previous";
        // TempFile creates the part and hands its open descriptor back in fd.
        UniqueFd fd;
        TempFile part(dir.string(), ".part", fd);
        ASSERT_TRUE(WriteAll(fd.Get(), "new backup", 10));
        // Removing the path leaves fd on an unnamed file, so in each case the name ".part" no
        // longer refers to what was written.
        fs::remove(part.Path());
        const std::string swap = c.swap;
        if (swap == "symlink") fs::create_symlink(dir / "victim", part.Path());
        if (swap == "other file") std::ofstream(part.Path()) << "planted";
        if (swap == "hard link to the victim") fs::create_hard_link(dir / "victim", part.Path());
        try {
            // CommitPart gets the descriptor of the written file, so it can tell that the name now
            // points elsewhere or nowhere, and must throw instead of renaming.
            CommitPart(fd.Get(), part.Path(), (dir / "zaloha.backup").string());
            ADD_FAILURE() << "renamed";
        } catch (const Exception& e) {
            // The error must be the one about the replaced name, recognized by a fixed substring
            // of its message, not some unrelated failure.
            EXPECT_NE(std::string(e.what()).find("nahrazen"), std::string::npos) << e.what();
        }
        EXPECT_EQ(Slurp(dir / "zaloha.backup"), "previous");
        EXPECT_EQ(Slurp(dir / "victim"), "root's file");
        // Guards the symlink case: the target must not have become a link.
        EXPECT_FALSE(fs::is_symlink(dir / "zaloha.backup"));
    }
    // The file itself still under its name: renamed into place.
    UniqueFd fd;
    TempFile part(dir.string(), ".part", fd);
    ASSERT_TRUE(WriteAll(fd.Get(), "new backup", 10));
    CommitPart(fd.Get(), part.Path(), (dir / "zaloha.backup").string());
    // Released only after a successful commit; the failing iterations leave each TempFile holding
    // its part.
    part.Release();
    EXPECT_EQ(Slurp(dir / "zaloha.backup"), "new backup");
}

// The site key file: only a regular file that nobody but its owner can read or write, and a
// secret on its first line. A file written with it opens with openssl's own PBKDF2 layout
// and with the reader, and with no other key.
TEST_F(EncryptedBackup, ASiteKeyFileIsRefusedUnlessPrivateAndItsFilesOpenWithOpenssl) {
    const std::string key = (dir / "backup.key").string();
    struct Case {
        const char* what;
        std::string content;
        mode_t mode;
        bool accepted;
    };
    // Any group or other permission bit is refused, while 0600 and 0400 pass. The secret is the
    // first line with or without its newline, and an empty first line or empty file is refused.
    for (const Case& c :
         {Case{"private", "tajny klic\n", 0600, true}, Case{"read-only, owner", "tajny klic", 0400, true},
          Case{"group can read", "tajny klic\n", 0640, false},
          Case{"others can read", "tajny klic\n", 0604, false},
          Case{"group can write", "tajny klic\n", 0620, false},
          Case{"empty first line", "\ntajny klic\n", 0600, false}, Case{"empty file", "", 0600, false}}) {
        SCOPED_TRACE(c.what);
        fs::remove(key);
        std::ofstream(key) << c.content;
        ::chmod(key.c_str(), c.mode);
        if (c.accepted)
            EXPECT_EQ(ReadBackupKeyFile(key), "tajny klic");
        else
            EXPECT_THROW(ReadBackupKeyFile(key), Exception);
    }
    fs::remove(key);
    // A link, here one to a nonexistent file, is refused before anything is read.
    fs::create_symlink(dir / "elsewhere", key);
    EXPECT_THROW(ReadBackupKeyFile(key), Exception) << "a symbolic link";
    fs::remove(key);
    // A directory is refused even with owner-only permissions.
    fs::create_directory(key);
    ::chmod(key.c_str(), 0700);
    EXPECT_THROW(ReadBackupKeyFile(key), Exception) << "a directory";
    fs::remove(key);

    std::ofstream(key) << "tajny klic\n";
    ::chmod(key.c_str(), 0600);
    std::ofstream(dir / "archive.zip", std::ios::binary) << std::string(70000, 'z');
    const std::string target = (dir / "zaloha.backup").string();
    // With a key file the output starts with openssl's "Salted__" header, checked next.
    WriteEncryptedBackup((dir / "archive.zip").string(), target, key);
    EXPECT_EQ(Slurp(target).substr(0, 8), "Salted__");
    // openssl's "-pass file:" reads the first line of the key file as the passphrase, the same
    // secret ReadBackupKeyFile returns.
    auto dec = test::Run({"/usr/bin/openssl", "enc", "-d", "-aes-256-cbc", "-pbkdf2", "-pass", "file:" + key,
                          "-in", target, "-out", (dir / "plain").string()});
    EXPECT_EQ(dec.status, 0) << dec.err;
    EXPECT_EQ(Slurp(dir / "plain"), std::string(70000, 'z'));
    // A file written with a key file cannot be opened without one.
    EXPECT_THROW(TBackupReader(target, "", ""), Exception) << "needs the key file";
    std::ofstream(dir / "other.key") << "jiny klic\n";
    ::chmod((dir / "other.key").c_str(), 0600);
    EXPECT_THROW(TBackupReader(target, (dir / "other.key").string(), ""), Exception) << "another key";
}

TEST(Crc32, MatchesTheCheckValueAcrossPieces) {
    const std::string check = "123456789";
    // 0xCBF43926 is the standard CRC-32 check value for "123456789".
    EXPECT_EQ(Crc32(0, reinterpret_cast<const unsigned char*>(check.data()), check.size()), 0xCBF43926u);
    std::string data(1000, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 31 + 7);
    auto p = reinterpret_cast<const unsigned char*>(data.data());
    uint32_t whole = Crc32(0, p, data.size());
    // Each CRC is passed in as the start of the next piece; pieces of 3, 500 and 497 bytes must
    // give the CRC of all 1000.
    EXPECT_EQ(Crc32(Crc32(Crc32(0, p, 3), p + 3, 500), p + 503, 497), whole);
    // The deflate library's CRC, which the entries are now checked with, is the same one.
    EXPECT_EQ(ZipCrc32(0, reinterpret_cast<const unsigned char*>(check.data()), check.size()), 0xCBF43926u);
    // The same chaining must hold for ZipCrc32, so both functions can be used on the same entries.
    EXPECT_EQ(ZipCrc32(ZipCrc32(ZipCrc32(0, p, 3), p + 3, 500), p + 503, 497), whole);
}

// Deflate and inflate of the entries: any split of the input and of the output buffers gives
// the data back, and data that are not deflate are an error, not garbage.
TEST(Deflate, RoundTripsInAnyPiecesAndRefusesDamage) {
    // 20000 short numbers separated by ";" or newlines repeat digits enough that the bound of two
    // thirds below holds.
    std::string data;
    for (int i = 0; i < 20000; ++i)
        data += std::to_string(i * 7919 % 100000) + (i % 3 ? ";" : "\n");
    // Each size serves both as the input chunk and as the output buffer; 1 MiB exceeds the whole
    // input, so it covers the single-call case.
    for (const size_t piece : {size_t{7}, size_t{4093}, size_t{1} << 20}) {
        SCOPED_TRACE(piece);
        TDeflater d;
        std::string packed;
        auto sink = [&](const unsigned char* b, size_t n) {
            packed.append(reinterpret_cast<const char*>(b), n);
        };
        for (size_t at = 0; at < data.size(); at += piece)
            d.Write(reinterpret_cast<const unsigned char*>(data.data()) + at,
                    std::min(piece, data.size() - at), sink);
        // Finish flushes what the deflater still holds; without it the stream would lack its end.
        d.Finish(sink);
        EXPECT_LT(packed.size(), data.size() * 2 / 3);
        TInflater in;
        std::string back;
        std::vector<unsigned char> out(piece);
        size_t at = 0;
        // The size guard stops the loop if the inflater never reports the end while output keeps
        // coming.
        while (!in.Finished() && back.size() <= data.size()) {
            const unsigned char* p = reinterpret_cast<const unsigned char*>(packed.data()) + at;
            const size_t chunk = std::min(piece, packed.size() - at);
            size_t avail = chunk;
            // Inflate lowers avail to the bytes it did not consume, so at advances by chunk -
            // avail.
            const size_t n = in.Inflate(p, avail, out.data(), out.size());
            back.append(reinterpret_cast<const char*>(out.data()), n);
            at += chunk - avail;
            // With all input given (chunk 0) and no output, stop; the EXPECT on Finished then
            // reports a truncated stream.
            if (n == 0 && avail == chunk && chunk == 0) break; // nothing more to give
        }
        EXPECT_TRUE(in.Finished());
        EXPECT_TRUE(back == data);
    }
    TInflater bad;
    const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const unsigned char* p = junk;
    size_t avail = sizeof junk;
    unsigned char out[64];
    // Bytes that are no deflate stream must throw rather than yield output.
    EXPECT_THROW(bad.Inflate(p, avail, out, sizeof out), Exception);
}

TEST(PkwareCipher, DecryptsWhatItEncrypts) {
    std::string data = "--\r\n-- BackupType = 2\r\n" + std::string(300, 'x');
    std::string enc = data;
    // A fresh cipher for each direction, since both must start from the same password-derived
    // state.
    TPkwareCipher(kBackupZipPassword).Encrypt(reinterpret_cast<unsigned char*>(enc.data()), enc.size());
    EXPECT_NE(enc, data);
    TPkwareCipher(kBackupZipPassword).Decrypt(reinterpret_cast<unsigned char*>(enc.data()), enc.size());
    EXPECT_EQ(enc, data);
}

// Archives of both writers (ours and libzip's cipher) open with the standard unzip and with
// libzip, whatever the entry sizes around the 64 KiB deflate blocks.
TEST_F(EncryptedBackup, ArchivesOpenWithUnzipAndLibzipWithThePassword) {
    // Sizes straddle the 65535/65536 boundary, plus an empty and a one-byte entry and one spanning
    // three blocks.
    const std::vector<size_t> sizes = {0, 1, 65535, 65536, 65537, 3 * 65535 + 17};
    for (bool libzip : {false, true}) {
        std::vector<std::string> files;
        for (size_t n : sizes) {
            std::string f = (dir / ("E" + std::to_string(n) + ".tmp")).string();
            std::string data(n, '\0');
            for (size_t i = 0; i < n; ++i)
                data[i] = static_cast<char>((i * 131) ^ (i >> 9));
            std::ofstream(f, std::ios::binary) << data;
            files.push_back(f);
        }
        std::string archive = (dir / "a.zip").string();
        {
            TZipWriter w;
            w.Password = kBackupZipPassword;
            w.LibzipEncryption = libzip;
            w.Open(archive);
            for (const auto& f : files)
                w.AddFile(f);
            w.Save();
        }
        // unzip -t tests every entry with the password; exit status 0 means all passed their
        // checks.
        auto t = test::Run({"/usr/bin/unzip", "-t", "-P", kBackupZipPassword, archive});
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        auto wrong = test::Run({"/usr/bin/unzip", "-t", "-P", "jine-heslo", archive});
        EXPECT_NE(wrong.status, 0) << "a wrong password is refused";
        TZipReader r(archive, kBackupZipPassword);
        auto entries = r.Entries();
        ASSERT_EQ(entries.size(), sizes.size());
        for (size_t i = 0; i < sizes.size(); ++i) {
            EXPECT_EQ(entries[i].Name, "E" + std::to_string(sizes[i]) + ".tmp");
            // 1 is libzip's number for traditional PKWARE encryption, expected from both writers.
            EXPECT_EQ(entries[i].EncryptionMethod, 1);
            std::string got;
            r.ReadEntry(entries[i].Index, [&](const char* p, size_t n) { got.append(p, n); });
            EXPECT_EQ(got, Slurp(files[i])) << sizes[i] << (libzip ? " libzip" : "");
        }
        for (const auto& f : files)
            fs::remove(f);
        fs::remove(archive);
    }
}

} // namespace
