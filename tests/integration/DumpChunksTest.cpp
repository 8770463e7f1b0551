// Joining the per-row data chunks of pg_dump's uncompressed custom archives: pg_restore reads
// the same script from the joined copy, and whatever is not such an archive passes unchanged.
#include "backup/DumpChunks.hpp"
#include "support/TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace ostrolen;
using namespace ostrolen::test;

namespace {

// The copy of aIn, read in pieces of 1 to 9 bytes (every structure crosses the reads' ends).
std::string Joined(const std::string& aIn, size_t aChunkSize = 64 * 1024) {
    std::string out;
    size_t pos = 0, step = 0;
    JoinDataChunks(
        [&](char* b, size_t n) {
            const size_t m = std::min({n, aIn.size() - pos, 1 + step++ % 9});
            std::copy_n(aIn.data() + pos, m, b);
            pos += m;
            return m;
        },
        [&](const char* b, size_t n) { out.append(b, n); }, aChunkSize);
    return out;
}

// pg_restore's script without the \restrict and \unrestrict lines, whose key is new each run.
std::string WithoutRestrictKey(const std::string& aScript) {
    std::string out;
    for (const auto& line : Lines(aScript))
        if (line.rfind("\\restrict ", 0) != 0 && line.rfind("\\unrestrict ", 0) != 0) out += line + "\n";
    return out;
}

class DumpChunks : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadPgEnv());
        db = "dc_" + std::to_string(::getpid());
        Psql("drop database if exists " + db);
        Psql("create database " + db);
        // Many rows, a row longer than a joined chunk, an empty table, odd names, a large object.
        Psql("create schema \"Firma$1\";"
             "create table \"Firma$1\".\"řádky\"(id int, t text, n numeric);"
             "insert into \"Firma$1\".\"řádky\" select g, md5(g::text) || E'\\tž\\n', g / 7.0 "
             "from generate_series(1, 20000) g;"
             "insert into \"Firma$1\".\"řádky\" values (0, repeat('x', 200000), null);"
             "create table \"Firma$1\".prazdna(id int);"
             "create table public.kody(id int primary key, nazev text);"
             "insert into public.kody values (1, 'jedna'), (2, null);"
             "select lo_from_bytea(0, decode(repeat('ab', 100000), 'hex'));",
             db);
    }
    void TearDown() override { Psql("drop database if exists " + db); }

    std::string Dump(const std::vector<std::string>& aOptions) {
        std::vector<std::string> argv = {PgEnv("OSTROLEN_PGBIN") + "/pg_dump", "-b"};
        argv.insert(argv.end(), aOptions.begin(), aOptions.end());
        argv.push_back(db);
        const auto r = test::Run(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
    // The script pg_restore makes of an archive (from a file: the script is larger than a pipe
    // holds, and the test's runner writes the input before it reads the output).
    ProcResult Script(const std::string& aArchive) {
        const std::string path = ::testing::TempDir() + db + ".archive";
        std::ofstream(path, std::ios::binary) << aArchive;
        auto r = test::Run({PgEnv("OSTROLEN_PGBIN") + "/pg_restore", "-f", "-", path});
        std::remove(path.c_str());
        return r;
    }
    std::string db;
};

TEST_F(DumpChunks, JoinedRowsGiveTheSameScript) {
    const std::string archive = Dump({"-Fc", "-Z", "0"});
    for (const size_t chunk : {size_t{1}, size_t{4096}, size_t{64 * 1024}, size_t{1 << 20}}) {
        SCOPED_TRACE(chunk);
        const std::string joined = Joined(archive, chunk);
        // Each row had a length of its own; joined, the data holds far fewer lengths.
        if (chunk > 1) {
            EXPECT_LT(joined.size() + 5 * 15000, archive.size());
        }
        const auto before = Script(archive), after = Script(joined);
        ASSERT_EQ(before.status, 0) << before.err;
        ASSERT_EQ(after.status, 0) << after.err;
        const std::string a = WithoutRestrictKey(after.out), b = WithoutRestrictKey(before.out);
        const auto diff = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
        EXPECT_TRUE(a == b) << "the scripts differ from byte " << (diff.first - a.begin()) << ": "
                            << a.substr(static_cast<size_t>(diff.first - a.begin()), 80);
        EXPECT_NE(a.find("COPY \"Firma$1\".\"řádky\""), std::string::npos);
        EXPECT_NE(a.find("lowrite"), std::string::npos) << "the large object is in the script";
    }
}

// What is not an uncompressed custom archive passes byte for byte; a cut archive is cut in the
// copy too, and pg_restore refuses both.
TEST_F(DumpChunks, OtherInputPassesUnchanged) {
    const std::string archive = Dump({"-Fc", "-Z", "0"});
    const struct {
        const char* what;
        std::string input;
    } cases[] = {
        {"compressed archive", Dump({"-Fc", "-Z", "6"})},
        {"plain SQL", Dump({"-Fp"})},
        {"tar archive", Dump({"-Ft"})},
        {"not an archive", "PGDMX and more"},
        {"empty", ""},
        {"another version", archive.substr(0, 6) + char(99) + archive.substr(7)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Joined(c.input), c.input);
    }
    for (const size_t cut : {size_t{20}, archive.size() / 2, archive.size() - 3}) {
        SCOPED_TRACE(cut);
        const std::string part = archive.substr(0, cut);
        const std::string joined = Joined(part);
        EXPECT_LE(joined.size(), part.size());
        EXPECT_NE(Script(part).status, 0);
        EXPECT_NE(Script(joined).status, 0);
    }
}

} // namespace
