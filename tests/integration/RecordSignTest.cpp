// Record signing of TOVQuery on the private cluster, and the signature audit of ostrolen-tool.
#include "crypto/Certificate.hpp"
#include "crypto/CryptLib.hpp"
#include "crypto/Hash.hpp"
#include "dbaccess/OVQuery.hpp"
#include "support/TestCerts.hpp"
#include "support/TestSupport.hpp"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace ostrolen;
using namespace ostrolen::test;
namespace fs = std::filesystem;

namespace {

// Exposes the record hash for the checks of the hashed bytes.
class TSignQuery : public TOVQuery {
public:
    using TOVQuery::GetHash;
    using TOVQuery::TOVQuery;
};

// Writes the bytes to one fixed file in the certificate directory, overwriting it on each call.
// The openssl command then hashes that file; with -r its output starts with the 32 hex digits of
// the digest, so those characters alone are the digest.
std::string Md5HexOf(const std::string& bytes) {
    const std::string file = CertDir() + "/md5-input";
    std::ofstream(file, std::ios::binary) << bytes;
    std::string out = OpenSsl({"dgst", "-md5", "-r", file});
    return out.substr(0, 32);
}

// Gives two lowercase digits per byte, high nibble first, so byte 0x1A becomes "1a". This matches
// the form Md5HexOf returns, so the two strings compare directly.
std::string LowerHex(const TCryptBytes& b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// Each test gets its own schema with a three-row table. Row 1 fills every column, row 2 leaves all
// but id and cislo null, and row 3 holds negatives, a 70,000-character text and empty text and
// bytea. The signature column podpis starts null everywhere.
class RecordSignTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(LoadPgEnv());
        PointAtCluster(conn, "postgres");
        conn.Connect();
        schema = "sign_" + std::to_string(::getpid());
        table = schema + ".doklad";
        // Dropping first clears a schema left by a run that never reached TearDown.
        conn.SQL_execute("drop schema if exists " + schema + " cascade; create schema " + schema);
        conn.SQL_execute(
            "create table " + table +
            " (id int primary key, cislo varchar(20), castka numeric(12,2), datum date, cas time, "
            "vytvoreno timestamp, pocet smallint, velky bigint, platny boolean, popis text, "
            "priloha bytea, poznamka text, podpis bytea)");
        conn.SQL_execute(
            "insert into " + table +
            " values (1, 'FV-2024-001', 12500.00, '2024-03-05', '13:04:05', '2024-03-05 13:04:05.123', "
            "3, 9000000000, true, 'Příliš žluťoučký kůň', '\\x0001ff', 'poznámka', null), "
            "(2, 'FV-2024-002', null, null, null, null, null, null, null, null, null, null, null), "
            "(3, 'FV-2024-003', -1, '1999-12-31', '00:00', '2000-01-01 00:00', -5, -1, false, "
            "repeat('ž', 70000), '', '', null)");
        pfx = CertFile("signer.pfx");
    }
    void TearDown() override { conn.SQL_execute("drop schema if exists " + schema + " cascade"); }

    // Ordering by id makes the n-th entry from States belong to row n. Excluding poznamka lets
    // tests change that column without breaking a signature.
    std::unique_ptr<TSignQuery> OpenQuery(const std::string& where = "") {
        auto q = std::make_unique<TSignQuery>(&conn);
        q->SetCommandType(ovdsctQuery);
        q->SetCommandText("select * from " + table + (where.empty() ? "" : " where " + where) +
                          " order by id");
        q->SetSignTargetFieldName("podpis");
        q->SetSignExcludedFieldNames("poznamka");
        q->Open();
        return q;
    }
    void SignAll(const std::string& certFile = "", const std::string& password = "heslo") {
        auto q = OpenQuery();
        for (q->First(); !q->Eof(); q->Next())
            q->SignRecord(certFile.empty() ? pfx : certFile, password);
    }
    // A fresh query on each call reports what the database holds now, not the buffer of an earlier
    // query.
    std::vector<TOVQuery::TRecSignatureState> States() {
        auto q = OpenQuery();
        std::vector<TOVQuery::TRecSignatureState> out;
        for (q->First(); !q->Eof(); q->Next())
            out.push_back(q->VerifyRecordSignature());
        return out;
    }
    void Sql(const std::string& sql) { conn.SQL_execute(sql); }

    TOVConnection conn;
    std::string schema, table, pfx;
};

using S = std::vector<TOVQuery::TRecSignatureState>;

TEST_F(RecordSignTest, SignedRowsVerifyAndUpdatesOfSignedColumnsShow) {
    SignAll();
    EXPECT_EQ(States(), (S{TOVQuery::rssOK, TOVQuery::rssOK, TOVQuery::rssOK}));

    // The first and third updates break the signature, so even the last character of the long text
    // is hashed. The change to the excluded column leaves the signature intact.
    Sql("update " + table + " set castka = 12500.01 where id = 1");    // signed column
    Sql("update " + table + " set poznamka = 'jiná' where id = 2");    // excluded column
    Sql("update " + table + " set popis = popis || 'x' where id = 3"); // end of a 70,000-character text
    EXPECT_EQ(States(), (S{TOVQuery::rssDataChanged, TOVQuery::rssOK, TOVQuery::rssDataChanged}));
    Sql("update " + table + " set podpis = null where id = 1");
    Sql("update " + table + " set podpis = '' where id = 2");
    EXPECT_EQ(States()[0], TOVQuery::rssNotSigned);
    EXPECT_EQ(States()[1], TOVQuery::rssNotSigned);
}

// The block is read at fixed offsets: a double signing time at 0, a 4-byte signature length s at
// 24 and the signature from 28. A 4-byte certificate length c follows at 28 + s, and the
// certificate runs from 32 + s to the end. With s = 256 the certificate starts at byte 288 and the
// block is 288 + c bytes long.
TEST_F(RecordSignTest, BlockHoldsTimeHashSignatureAndCertificate) {
    const double before = Now().Value;
    SignAll();
    const std::string der = Psql("select encode(podpis, 'hex') from " + table + " where id = 1");
    const TCryptBytes block = HexToBytes(der);
    // More than 32 bytes keeps the fixed-offset reads of the time and signature length inside the
    // block.
    ASSERT_GT(block.size(), 32u);
    double t;
    std::memcpy(&t, block.data(), 8);
    // Times are counted in days, so 1.0 / 86400 is one second of slack.
    EXPECT_GE(t, before - 1.0 / 86400);
    EXPECT_LE(t, Now().Value + 1.0 / 86400);
    std::uint32_t s, c;
    std::memcpy(&s, block.data() + 24, 4);
    EXPECT_EQ(s, 256u);
    std::memcpy(&c, block.data() + 28 + s, 4);
    TCertificate signer;
    signer.Open(pfx, "heslo");
    EXPECT_EQ(TCryptBytes(block.begin() + 32 + s, block.end()), signer.CertEncoded());
    EXPECT_EQ(block.size(), 32u + s + c);

    auto q = OpenQuery("id = 1");
    TDateTime stamp;
    EXPECT_EQ(q->GetRecordSignatureTimeStamp(stamp), TOVQuery::rssOK);
    EXPECT_EQ(stamp.Value, t);
    std::unique_ptr<TCertificate> cert;
    EXPECT_EQ(q->GetRecordSignatureCertificate(cert), TOVQuery::rssOK);
    ASSERT_TRUE(cert);
    EXPECT_EQ(cert->Name(), "Jan Novák");
    // The certificate rebuilt from the block carries no private key.
    EXPECT_FALSE(cert->HasPrivateKey());
}

// Each case selects one value beside a null target, so the hash covers that value alone. Integers
// and doubles are hashed as fixed-size little-endian bytes and true as two 0xFF bytes. Text is
// converted to Windows-1250, with one "?" for each character the code page lacks. Bytea is hashed
// as is, and null adds nothing, giving the MD5 of empty input.
TEST_F(RecordSignTest, HashedBytesFollowTheFieldTypes) {
    // Each value alone against the MD5 of the bytes the suite's programs hash for it.
    struct Case {
        const char* expr;
        std::string bytes;
    } cases[] = {
        {"7::int", std::string("\x07\0\0\0", 4)},
        {"-2::smallint", std::string("\xFE\xFF", 2)},
        {"true", std::string("\xFF\xFF", 2)},
        {"9000000000::bigint", std::string("\x00\x1A\x71\x18\x02\0\0\0", 8)},
        {"12.5::float8", std::string("\0\0\0\0\0\0\x29\x40", 8)},
        {"'Kůň'::text", "K\xF9\xF2"},          // Windows-1250
        {"'Zł €'::varchar(10)", "Z\xB3 \x80"}, // Windows-1250
        {"'日本'::text", "??"},                // outside Windows-1250
        {"'\\x0001ff'::bytea", std::string("\x00\x01\xFF", 3)},
        {"null::text", ""},
    };
    TCertificate signer;
    // Computing the hash needs only the certificate, so the DER file without a key suffices.
    signer.Open(CertFile("signer.der"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expr);
        TSignQuery q(&conn);
        q.SetCommandType(ovdsctQuery);
        q.SetCommandText(std::string("select ") + c.expr + " as v, null::bytea as podpis");
        // The target is named in upper case while the alias is lower case, so its lookup must not
        // depend on case.
        q.SetSignTargetFieldName("PODPIS");
        q.Open();
        auto h = q.GetHash(signer);
        EXPECT_EQ(LowerHex(h->Content()), Md5HexOf(c.bytes));
    }
    // Null fields add nothing: the value may move between two text fields.
    TSignQuery a(&conn), b(&conn);
    for (auto* q : {&a, &b}) {
        q->SetCommandType(ovdsctQuery);
        q->SetSignTargetFieldName("podpis");
    }
    a.SetCommandText("select 'x'::text as p, null::text as q, null::bytea as podpis");
    b.SetCommandText("select null::text as p, 'x'::text as q, null::bytea as podpis");
    a.Open();
    b.Open();
    EXPECT_EQ(a.GetHash(signer)->Content(), b.GetHash(signer)->Content());
}

// Each of the three spoiled blocks must be reported as damaged rather than read past its end.
TEST_F(RecordSignTest, DamagedBlocksAreDamagedWithoutReadingPastThem) {
    SignAll();
    // Keeps only the first 24 bytes, so the signature length field is gone.
    Sql("update " + table + " set podpis = substring(podpis from 1 for 24) where id = 1");
    // SQL positions count from 1, so position 25 is offset 24, where the signature length lives.
    // 0xFFFFFFFF claims far more bytes than the block holds.
    Sql("update " + table +
        " set podpis = overlay(podpis placing '\\xffffffff'::bytea from 25 for 4) where id = 2");
    // One trailing byte breaks the rule that the block is exactly 32 + s + c bytes long.
    Sql("update " + table + " set podpis = podpis || '\\x00'::bytea where id = 3");
    EXPECT_EQ(States(), (S{TOVQuery::rssSignatureDamaged, TOVQuery::rssSignatureDamaged,
                           TOVQuery::rssSignatureDamaged}));
    // The signing time of a block that does not add up is no more trustworthy than the rest.
    {
        // The time bytes are intact in all three blocks, yet the stamp is refused because the
        // block as a whole does not hold.
        auto all = OpenQuery();
        for (all->First(); !all->Eof(); all->Next()) {
            TDateTime t;
            EXPECT_EQ(all->GetRecordSignatureTimeStamp(t), TOVQuery::rssSignatureDamaged) << all->RecNo();
        }
    }
    // Two bytes are shorter than even the 8-byte time field, and the certificate getter leaves its
    // output null.
    Sql("update " + table + " set podpis = '\\x0102'::bytea where id = 1");
    auto q = OpenQuery("id = 1");
    TDateTime stamp;
    EXPECT_EQ(q->GetRecordSignatureTimeStamp(stamp), TOVQuery::rssSignatureDamaged);
    std::unique_ptr<TCertificate> cert;
    EXPECT_EQ(q->GetRecordSignatureCertificate(cert), TOVQuery::rssSignatureDamaged);
    EXPECT_EQ(cert, nullptr);
}

// set_byte counts from 0, so byte 100 of row 1 lies inside the signature (offsets 28 to 283), and
// xor 1 flips its lowest bit. The hash bytes stay intact, so the result is an invalid signature
// rather than changed data. Rows 2 and 3 are then re-signed with an expired and a not-yet-valid
// certificate.
TEST_F(RecordSignTest, SignatureOrCertificateThatDoesNotHold) {
    SignAll();
    // A signature byte changed: the hash still matches, the signature does not.
    Sql("update " + table + " set podpis = set_byte(podpis, 100, get_byte(podpis, 100) # 1) where id = 1");
    // Signed with a certificate that has expired since, and with one that is not valid yet
    // (a certificate object of the caller's, its key in the file beside it).
    auto q = OpenQuery("id >= 2");
    // The query starts on id 2, so this signs row 2, and Next moves to row 3.
    q->SignRecord(CertFile("expired.pfx"), "heslo");
    q->Next();
    TCertificate future;
    future.Open(CertFile("future.crt"));
    q->SignRecord(future);
    EXPECT_EQ(States(), (S{TOVQuery::rssSignatureInvalid, TOVQuery::rssCertificateInvalid,
                           TOVQuery::rssCertificateInvalid}));
}

// While the caller edits, verification reports the record as changing. SignRecord signs the edited
// buffer but does not post, so the signature stays in the buffer. Only the caller's Post stores
// the value and the signature together.
TEST_F(RecordSignTest, EditStateBelongsToTheCaller) {
    auto q = OpenQuery("id = 1");
    q->Edit();
    EXPECT_EQ(q->VerifyRecordSignature(), TOVQuery::rssRecordChanging);
    q->FieldByName("castka").SetAsFloat(99);
    q->SignRecord(pfx, "heslo");
    EXPECT_EQ(q->State(), dsEdit);
    EXPECT_FALSE(q->FieldByName("podpis").IsNull());
    EXPECT_EQ(Psql("select podpis is null from " + table + " where id = 1"), "t");
    q->Post();
    EXPECT_EQ(q->VerifyRecordSignature(), TOVQuery::rssOK);
    EXPECT_EQ(States()[0], TOVQuery::rssOK);
}

// A trigger that raises on every update makes the write of the signature fail. SignRecord must
// pass the error on and cancel its own edit, leaving both the buffer and the table unsigned.
TEST_F(RecordSignTest, FailingPostLeavesTheRowUnsigned) {
    Sql("create function " + schema +
        ".odmitni() returns trigger language plpgsql as $$ begin "
        "raise exception 'zamceno'; end $$");
    Sql("create trigger t before update on " + table + " for each row execute function " + schema +
        ".odmitni()");
    auto q = OpenQuery("id = 1");
    EXPECT_THROW(q->SignRecord(pfx, "heslo"), std::exception);
    EXPECT_EQ(q->State(), dsBrowse);
    EXPECT_TRUE(q->FieldByName("podpis").IsNull());
    EXPECT_EQ(q->VerifyRecordSignature(), TOVQuery::rssNotSigned);
    EXPECT_EQ(Psql("select count(*) from " + table + " where podpis is not null"), "0");
}

TEST_F(RecordSignTest, TextOutsideTheCodePageIsRefusedAndLeftUnsigned) {
    // Signed text is hashed in Windows-1250, where every character it lacks is "?": 日 and 本
    // would hash alike. Czech letters (row 1) sign as ever.
    Sql("update " + table + " set popis = 'faktura 日' where id = 2");
    Sql("update " + table + " set cislo = 'Ω-1' where id = 3");
    auto q = OpenQuery();
    q->SignRecord(pfx, "heslo");
    EXPECT_EQ(q->VerifyRecordSignature(), TOVQuery::rssOK);
    // Each refusal names its field in upper case and leaves the query browsing and the row
    // unsigned.
    for (const char* field : {"POPIS", "CISLO"}) {
        q->Next();
        try {
            q->SignRecord(pfx, "heslo");
            ADD_FAILURE() << "signed text outside the code page in " << field;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Chyba při podepisování záznamu: pole ") + field +
                                                 " obsahuje znaky mimo kódovou stránku Windows-1250, které "
                                                 "podpis nepokryje");
        }
        EXPECT_EQ(q->State(), dsBrowse);
        EXPECT_EQ(q->VerifyRecordSignature(), TOVQuery::rssNotSigned);
    }
    // An excluded field may hold anything: it is not signed.
    Sql("update " + table + " set poznamka = '日本' where id = 1");
    auto one = OpenQuery("id = 1");
    EXPECT_NO_THROW(one->SignRecord(pfx, "heslo"));
    // Only row 1 holds a signature, since rows 2 and 3 were refused.
    EXPECT_EQ(Psql("select count(*) from " + table + " where podpis is not null"), "1");
}

// An empty result raises before anything is written.
TEST_F(RecordSignTest, NothingToSignOrNoTargetRaises) {
    auto empty = OpenQuery("id > 100");
    try {
        empty->SignRecord(pfx, "heslo");
        FAIL() << "signing an empty result succeeded";
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Chyba při podepisování záznamu: Dotaz neobsahuje žádný záznam k podpisu");
    }
    EXPECT_EQ(Psql("select count(*) from " + table), "3");

    auto q = OpenQuery("id = 1");
    // A target field missing from the result is an error for signing, verifying and reading the
    // stamp alike. The prefix tells signing from verifying, and the rest of the message is shared.
    q->SetSignTargetFieldName("neni");
    for (auto [f, msg] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { q->SignRecord(pfx, "heslo"); }, "Chyba při podepisování záznamu"},
             {[&] { q->VerifyRecordSignature(); }, "Chyba při ověřování podpisu záznamu"},
             {[&] {
                  TDateTime t;
                  q->GetRecordSignatureTimeStamp(t);
              },
              "Chyba při ověřování podpisu záznamu"}}) {
        try {
            f();
            ADD_FAILURE() << "no error for " << msg;
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()), msg + ": Cílové pole pro podpis záznamu neexistuje");
        }
    }
}

// The store is the directory named by OSTROLEN_CERTSTORE, with a subdirectory per store. MY holds
// the certificate and its key as .crt and .key files, and the key is readable by its owner only.
TEST_F(RecordSignTest, SignsWithACertificateOfAStoreByNameOrThumbprint) {
    const std::string root = CertDir() + "/store-" + std::to_string(::getpid());
    fs::create_directories(root + "/MY");
    fs::copy_file(CertFile("signer.crt"), root + "/MY/novak.crt");
    fs::copy_file(CertFile("signer.key"), root + "/MY/novak.key");
    fs::permissions(root + "/MY/novak.key", fs::perms::owner_read | fs::perms::owner_write);
    ::setenv("OSTROLEN_CERTSTORE", root.c_str(), 1);
    {
        auto q = OpenQuery();
        q->First();
        // Found by part of its name with an empty store name; the next row is found by thumbprint
        // with the store named in lower case.
        q->SignRecord("Nov", "");
        q->Next();
        q->SignRecord(HexToBytes(Fingerprint(CertFile("signer.crt"))), "my");
        q->Next();
        try {
            q->SignRecord("Nikdo", "MY");
            ADD_FAILURE() << "a certificate that is not there signed";
        } catch (const ECryptException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Certifikát nebyl v uložišti nalezen", 0), 0u);
        }
    }
    ::unsetenv("OSTROLEN_CERTSTORE");
    // The store is removed before verifying, so verification needs only the certificate inside
    // each block.
    fs::remove_all(root);
    EXPECT_EQ(States(), (S{TOVQuery::rssOK, TOVQuery::rssOK, TOVQuery::rssNotSigned}));
}

// The tool checks the block in the given column of each row and prints key=state for each failing
// row, then a summary. It exits 1 when a row fails and 0 when none does. Nulling poznamka gives
// the tool, which hashes every column but the target, the same bytes the excluding query signed.
TEST_F(RecordSignTest, AuditCommandNamesTheTamperedRow) {
    // The command hashes every column but the target; the excluded note adds nothing when null.
    Sql("update " + table + " set poznamka = null");
    SignAll();
    Sql("update " + table + " set cislo = 'FV-2024-999' where id = 2");
    const std::vector<std::string> base{OSTROLEN_TOOL_BIN, "signatures", "verify",   "--dbname", "postgres",
                                        "--table",         table,        "--column", "podpis"};
    ProcResult r = test::Run(base);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "id=2\trssDataChanged\n3 rows checked, 2 OK, 1 not OK\n");

    // Rows restricted away are not checked.
    r = test::Run({OSTROLEN_TOOL_BIN, "signatures", "verify", "--dbname", "postgres", "--table", table,
                   "--column", "podpis", "--where", "id <> 2"});
    // --where limits the rows read, so row 2 is neither counted nor reported.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "2 rows checked, 2 OK, 0 not OK\n");

    // Signed over chosen fields, checked over the same fields; the key is read but not hashed.
    {
        // Signs over cislo and castka only; id is selected to locate the row but is kept out of
        // the hash.
        TSignQuery q(&conn);
        q.SetCommandType(ovdsctQuery);
        q.SetCommandText("select cislo, castka, podpis, id from " + table + " order by id");
        q.SetSignTargetFieldName("podpis");
        q.SetSignExcludedFieldNames("id");
        q.Open();
        for (q.First(); !q.Eof(); q.Next())
            q.SignRecord(pfx, "heslo");
    }
    // popis lies outside the signed fields and goes unnoticed, while the castka change in row 3 is
    // reported.
    Sql("update " + table + " set popis = 'mimo podpis' where id = 1");
    Sql("update " + table + " set castka = 0 where id = 3");
    r = test::Run({OSTROLEN_TOOL_BIN, "signatures", "verify", "--dbname", "postgres", "--table", table,
                   "--column", "podpis", "--fields", "cislo,castka"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "id=3\trssDataChanged\n3 rows checked, 2 OK, 1 not OK\n");

    // A key column named so that, pasted into the excluded list, it would exclude a signed one.
    Sql("alter table " + table + " rename column id to \"k\"\",castka,\"\"y\"");
    r = test::Run({OSTROLEN_TOOL_BIN, "signatures", "verify", "--dbname", "postgres", "--table", table,
                   "--column", "podpis", "--fields", "cislo,castka"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "k\",castka,\"y=3\trssDataChanged\n3 rows checked, 2 OK, 1 not OK\n");
}

} // namespace
