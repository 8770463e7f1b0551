// Certificates, stores and signed hashes, checked against certificates and signatures of the
// openssl command.
#include "crypto/Certificate.hpp"
#include "crypto/CryptLib.hpp"
#include "crypto/Hash.hpp"
#include "crypto/OpenSsl.hpp"
#include "crypto/Rc4.hpp"
#include "support/TestCerts.hpp"
#include "support/TestSupport.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <iterator>
#include <openssl/err.h>

using namespace ostrolen;
using namespace ostrolen::test;
namespace fs = std::filesystem;

namespace {

// Writes each byte as two uppercase hex digits, high nibble first. For example, 0xA5 gives 'A'
// from c >> 4 = 10 and '5' from c & 15, so a hash reads the same way as the fingerprint strings
// the tests compare it with.
std::string HexOf(const TCryptBytes& b) {
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (auto c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// The temporary stream is flushed and closed at the end of the statement, so the file is complete
// before an openssl command reads it; any earlier content is truncated.
void WriteBytes(const std::string& path, const void* data, std::size_t size) {
    std::ofstream(path, std::ios::binary)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// Days since 1899-12-30 of a UTC calendar time.
double DaysOfUtc(int y, int mo, int d) {
    // timegm reads the fields as UTC, so TZ has no effect on the result. Hours, minutes and
    // seconds stay zero from the value initialisation, and 25569 is the day count from 1899-12-30
    // to 1970-01-01. For example, 2020-01-01 gives 43831.
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    return static_cast<double>(timegm(&t)) / 86400.0 + 25569.0;
}

// Sets TZ for the life of the object.
class ScopedTz {
public:
    // The previous TZ is saved before it is overwritten, and tzset makes the C library's
    // local-time calls use the new zone at once.
    explicit ScopedTz(const char* tz) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // An empty saved value counts as "TZ was not set", so the variable is removed rather than
    // restored.
    ~ScopedTz() {
        if (old_.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", old_.c_str(), 1);
        ::tzset();
    }

private:
    // The TZ value in force before construction; empty when there was none.
    std::string old_;
};

// Turns an ECryptException into "message|function", so one comparison checks both the text and the
// reported function name. Any other exception propagates, and a call that throws nothing yields
// "no error".
template <class F> std::string ErrorOf(F f) {
    try {
        f();
    } catch (const ECryptException& e) {
        return std::string(e.what()) + "|" + e.Function();
    }
    return "no error";
}

TEST(Certificate, OpensEveryFormAndReadsTheSameCertificate) {
    // The reference thumbprint comes from the openssl command, and every opening form below must
    // reproduce it.
    const std::string fp = Fingerprint(CertFile("signer.crt"));
    // Bundles as certificate authorities hand them out: the signer first, then the CA.
    for (const char* form : {"PEM", "DER"})
        OpenSsl({"crl2pkcs7", "-nocrl", "-certfile", CertFile("signer.crt"), "-certfile", CertFile("ca.crt"),
                 "-outform", form, "-out", CertFile(std::string("bundle-") + form + ".p7b")});
    // Each case has a label, a way to open the certificate, and whether a private key must come
    // with it.
    struct Case {
        const char* what;
        std::function<void(TCertificate&)> open;
        bool key;
    } cases[] = {
        {"PEM", [](TCertificate& c) { c.Open(CertFile("signer.crt")); }, true /* signer.key beside it */},
        {"DER", [](TCertificate& c) { c.Open(CertFile("signer.der")); }, true},
        {"DER through the PFX call, any password",
         [](TCertificate& c) { c.Open(CertFile("signer.der"), "x"); }, true},
        {"PFX with a chain", [](TCertificate& c) { c.Open(CertFile("signer.pfx"), "heslo"); }, true},
        {"legacy PFX (RC2/3DES)", [](TCertificate& c) { c.Open(CertFile("legacy.pfx"), "heslo"); }, true},
        {"PKCS #7, PEM", [](TCertificate& c) { c.Open(CertFile("bundle-PEM.p7b")); }, false},
        {"PKCS #7, DER", [](TCertificate& c) { c.Open(CertFile("bundle-DER.p7b")); }, false},
        {"PKCS #7 through the PFX call", [](TCertificate& c) { c.Open(CertFile("bundle-DER.p7b"), "x"); },
         false},
        {"encoded bytes",
         [](TCertificate& c) {
             // The bytes overload gets only the certificate, with no key file beside it, so no key
             // is expected.
             std::ifstream f(CertFile("signer.der"), std::ios::binary);
             c.Open(TCryptBytes(std::istreambuf_iterator<char>(f), {}));
         },
         false},
    };
    // A fresh TCertificate per case means nothing carries over from an earlier form.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        TCertificate cert;
        c.open(cert);
        EXPECT_EQ(HexOf(cert.Hash()), fp);
        EXPECT_EQ(cert.Name(), "Jan Novák");
        // The organisation value contains a comma, so it is quoted inside the subject text.
        EXPECT_EQ(cert.Subject(), "C=CZ, O=\"Firma, a.s.\", CN=Jan Novák");
        EXPECT_EQ(cert.Issuer(), "C=CZ, O=Ostrolen, CN=Ostrolen Test CA");
        // Only the PEM, DER and PFX forms expect a key; the PKCS #7 bundles and the raw bytes
        // carry none.
        EXPECT_EQ(cert.HasPrivateKey(), c.key);
        // Round trip of the encoded form.
        TCertificate again;
        // Rebuilding from the encoded bytes alone must give the same hash.
        again.SetCertEncoded(cert.CertEncoded());
        EXPECT_EQ(again.Hash(), cert.Hash());
    }
}

TEST(Certificate, LegacyPfxKeySignsAndTheOldAlgorithmsStayInTheirOwnContext) {
    TCertificate cert;
    cert.Open(CertFile("legacy.pfx"), "heslo");
    // Built from a certificate that has a key, the hash takes that key as a signature key.
    TMD5Hash h(cert);
    ASSERT_EQ(h.KeySpec(), AT_SIGNATURE);
    h.Hash("abc", 3);
    const TCryptBytes sig = h.Sign();
    // The verifier holds only the public certificate and is given the signer's digest through
    // SetContent rather than hashing the data again.
    TCertificate publicOnly;
    publicOnly.Open(cert.CertEncoded());
    TMD5Hash v(publicOnly);
    v.SetContent(h.Content());
    EXPECT_TRUE(v.Verify(sig));

    // Preparing RC4 must fetch the cipher from the legacy context, as the PFX reading did for RC2.
    TRc4Stream rc4;
    rc4.Prepare("klíč");
    // RC2 (read the PFX) and RC4 came from the legacy context: the default one is untouched.
    for (const char* name : {"RC2-CBC", "RC4"}) {
        // Fetching from the default library context (nullptr) must fail for both names, while the
        // legacy context must supply them.
        const openssl::CipherPtr c(EVP_CIPHER_fetch(nullptr, name, nullptr));
        EXPECT_EQ(c, nullptr) << name;
        const openssl::CipherPtr legacy(EVP_CIPHER_fetch(openssl::Legacy().Ctx, name, nullptr));
        EXPECT_NE(legacy, nullptr) << name;
    }
    // The failed fetches leave entries on OpenSSL's error queue; clearing them keeps them out of
    // later error texts.
    ERR_clear_error();
}

TEST(Certificate, FailuresNameTheFunctionAndTheCode) {
    TCertificate c;
    // Every creation failure starts with this text. rfind(..., 0) == 0 is a prefix check.
    const std::string head = "Nepodařilo se vytvořit certifikát\r\n\nVolání funkce ";
    EXPECT_EQ(
        ErrorOf([&] { c.Open(CertFile("signer.pfx"), "spatne"); }).rfind(head + "PFXImportCertStore", 0), 0u);
    // A wrong PFX password must report this code in parentheses.
    EXPECT_NE(ErrorOf([&] { c.Open(CertFile("signer.pfx"), "spatne"); }).find("(86)"), std::string::npos);
    // A missing file reports the system error text and errno 2, attributed to the store-opening
    // call.
    EXPECT_EQ(ErrorOf([&] { c.Open(CertFile("missing.crt")); }),
              head + "CertOpenStore skončilo s chybou No such file or directory (2)|CertOpenStore");
    // A readable file that holds no certificate fails only at enumeration.
    EXPECT_EQ(ErrorOf([&] { c.Open(CertFile("ca.cnf")); }).rfind(head + "CertEnumCertificatesInStore", 0),
              0u);
    EXPECT_NE(ErrorOf([&] {
                  c.Open(TCryptBytes{1, 2, 3});
              }).find("CertCreateCertificateContext skončilo s chybou"),
              std::string::npos);
    // Bytes that do not decode fail at context creation with this code.
    EXPECT_NE(ErrorOf([&] { c.Open(TCryptBytes{1, 2, 3}); }).find("8009310B"), std::string::npos);
    // None of the failed opens leaves a certificate behind.
    EXPECT_TRUE(c.Empty());
}

TEST(Certificate, ValidityBoundsAreLocalTimeWithTheOffsetInForceNow) {
    TCertificate c;
    // The first open happens under the process's own zone; the later opens show that the bounds
    // follow the zone in force when they are read.
    c.Open(CertFile("expired.crt"));
    {
        ScopedTz utc("UTC0");
        // The certificate is reset and opened again under UTC0, so the bounds match the UTC
        // calendar exactly.
        c.Reset();
        c.Open(CertFile("expired.crt"));
        EXPECT_DOUBLE_EQ(c.NotBefore(), DaysOfUtc(2020, 1, 1));
        EXPECT_DOUBLE_EQ(c.NotAfter(), DaysOfUtc(2021, 1, 1));
    }
    {
        // A zone three hours east of UTC all year: every bound reads three hours later.
        ScopedTz east("XYZ-3");
        // This open runs without Reset, so opening replaces the certificate already held. POSIX TZ
        // signs are inverted: "-3" is three hours east, and 43831 becomes 43831.125.
        c.Open(CertFile("expired.crt"));
        EXPECT_NEAR(c.NotBefore(), DaysOfUtc(2020, 1, 1) + 3.0 / 24, 1e-9);
    }
}

TEST(Certificate, PfxOfAChainGivesTheCertificateOfTheKey) {
    // The CA certificate comes first here; the key belongs to the signer.
    {
        // The stream is closed at the end of this block, so the file is complete before openssl
        // reads it.
        std::ofstream both(CertFile("both.pem"));
        both << Slurp(CertFile("ca.crt")) << Slurp(CertFile("signer.crt"));
    }
    OpenSsl({"pkcs12", "-export", "-inkey", CertFile("signer.key"), "-in", CertFile("both.pem"), "-passout",
             "pass:heslo", "-out", CertFile("cafirst.pfx")});
    // The file holds both certificates.
    const std::string info =
        OpenSsl({"pkcs12", "-in", CertFile("cafirst.pfx"), "-passin", "pass:heslo", "-nokeys"});
    // The -nokeys listing must name the CA certificate, which shows the PFX really holds both
    // certificates.
    EXPECT_NE(info.find("Ostrolen Test CA"), std::string::npos);
    TCertificate c;
    // Open must pick the certificate that matches the key, not the first one in the file.
    c.Open(CertFile("cafirst.pfx"), "heslo");
    EXPECT_EQ(c.Name(), "Jan Novák");
}

// Each test gets its own store root through the counter, and the OSTROLEN_CERTSTORE variable
// points the store code at it. MY holds two certificates, one key and one file that is not a
// certificate.
class CertStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = CertDir() + "/stores-" + std::to_string(counter++);
        ::setenv("OSTROLEN_CERTSTORE", root.c_str(), 1);
        my = root + "/MY";
        fs::create_directories(my);
        // b_signer sorts after a_self.
        fs::copy_file(CertFile("signer.crt"), my + "/b_signer.crt");
        fs::copy_file(CertFile("signer.key"), my + "/b_signer.key");
        // The key is left owner-only, because a key that group or others can read is refused (see
        // KeyFileReadableByOthersIsRefused).
        fs::permissions(my + "/b_signer.key", fs::perms::owner_read | fs::perms::owner_write);
        // The .cer extension is read as well as .crt.
        fs::copy_file(CertFile("self.crt"), my + "/a_self.cer");
        // This file must be skipped, which keeps the count at 2.
        std::ofstream(my + "/readme.txt") << "not a certificate";
    }
    void TearDown() override {
        ::unsetenv("OSTROLEN_CERTSTORE");
        fs::remove_all(root);
    }
    // The counter is shared by all tests in the fixture and increases by one on each SetUp.
    static inline int counter = 0;
    std::string root, my;
};

TEST_F(CertStoreTest, StoreNeverSetOpensMyAndListsInFileOrder) {
    TCertSystemStore s;
    // A count of 2 shows that readme.txt was skipped. The order follows file names: a_self comes
    // before b_signer.
    EXPECT_EQ(s.CertificateCount(), 2);
    EXPECT_EQ(s.StoreName(), "MY");
    EXPECT_EQ(s.SubjectNames(), (std::vector<std::string>{"Samostatný podpis", "Jan Novák"}));
    // Index 2 is past the end. Asking for index 0 again afterwards shows that lookups do not
    // depend on earlier calls.
    auto c0 = s.Certificates(0), c1 = s.Certificates(1), c2 = s.Certificates(2), back = s.Certificates(0);
    ASSERT_TRUE(c0 && c1 && back);
    EXPECT_EQ(c0->Name(), "Samostatný podpis");
    EXPECT_FALSE(c0->HasPrivateKey());
    EXPECT_EQ(c1->Name(), "Jan Novák");
    EXPECT_TRUE(c1->HasPrivateKey());
    EXPECT_EQ(c2, nullptr);
    // A negative index gives nullptr, not an exception.
    EXPECT_EQ(s.Certificates(-1), nullptr);
    EXPECT_EQ(back->Name(), "Samostatný podpis");
}

TEST_F(CertStoreTest, NamesCompareWithoutCaseAndAMissingStoreIsEmpty) {
    TCertSystemStore s;
    // Store names match without regard to case.
    s.SetStoreName("my");
    EXPECT_EQ(s.CertificateCount(), 2);
    EXPECT_EQ(s.LocalizedName(), "Osobní");
    s.SetStoreName("My"); // same store: kept open, new spelling stored
    EXPECT_EQ(s.StoreName(), "My");
    // A store with no directory simply lists nothing.
    s.SetStoreName("ROOT");
    EXPECT_EQ(s.CertificateCount(), 0);
    EXPECT_FALSE(fs::exists(root + "/ROOT")); // reading creates nothing
    // Localized names also match without regard to case and map back to the canonical store name.
    s.SetLocalizedName("osobní");
    EXPECT_EQ(s.StoreName(), "MY");
    // Each store is opened on the way to the one named: one that cannot be opened raises.
    fs::create_symlink("ROOT", root + "/ROOT");
    // ROOT is now a symlink to itself, so opening it fails and naming its localized name raises
    // the open-store error.
    EXPECT_EQ(ErrorOf([&] {
                  s.SetLocalizedName("Důvěryhodné kořenové certifikační autority");
              }).substr(0, std::strlen("Nepodařilo se otevřít uložiště certifikátů")),
              "Nepodařilo se otevřít uložiště certifikátů");
    // Reaching this store also passes through ROOT, so it raises too, attributed to
    // CertOpenSystemStore.
    EXPECT_NE(ErrorOf([&] { s.SetLocalizedName("Ostatní uživatelé"); }).find("|CertOpenSystemStore"),
              std::string::npos);
    // Failed switches leave the previously opened store in place.
    EXPECT_EQ(s.StoreName(), "MY");
    fs::remove(root + "/ROOT");
    EXPECT_EQ(TCertSystemStore::GetNameFromLocalizedName("Důvěryhodné kořenové certifikační autority",
                                                         CERT_SYSTEM_STORE_CURRENT_USER),
              "ROOT");
    // A directory with no localized name shows up at the end of the list, and it has no localized
    // name.
    fs::create_directories(root + "/Firma");
    const auto names = TCertSystemStore::GetNames();
    EXPECT_EQ(names.front(), "MY");
    EXPECT_EQ(names.back(), "Firma");
    EXPECT_EQ(FindLocalizedStoreName("Firma"), "");
}

TEST_F(CertStoreTest, FindsByThumbprintAndBySubjectText) {
    TCertSystemStore s;
    const TCryptBytes fp = HexToBytes(Fingerprint(CertFile("signer.crt")));
    // The thumbprint bytes come from the openssl fingerprint text.
    EXPECT_EQ(s.GetCertificateByHash(fp)->Name(), "Jan Novák");
    // Name search is a substring search over the subject that ignores case, including non-ASCII
    // letters; "firma" matches the organisation attribute.
    EXPECT_EQ(s.GetCertificateByName("NOVÁ")->Name(), "Jan Novák");
    EXPECT_EQ(s.GetCertificateByName("firma")->Name(), "Jan Novák");
    EXPECT_EQ(s.GetCertificateByName("podpis")->Name(), "Samostatný podpis");
    // The subject is searched as one text, so a text may span attributes.
    for (const char* spanning : {"cz, o=\"firma", "A.S.\", CN=Jan", "C=CZ, O=\"Firma, a.s.\", CN=Jan Novák"})
        EXPECT_EQ(s.GetCertificateByName(spanning)->Name(), "Jan Novák") << spanning;
    const std::string notFound =
        "Certifikát nebyl v uložišti nalezen\r\n\nVolání funkce CertFindCertificateInStore "
        "skončilo s chybou certificate not found (80092004)|CertFindCertificateInStore";
    EXPECT_EQ(ErrorOf([&] { s.GetCertificateByName("Neexistuje"); }), notFound);
    // A thumbprint cut short is not found; it is never read past its end.
    EXPECT_EQ(ErrorOf([&] { s.GetCertificateByHash(TCryptBytes(fp.begin(), fp.begin() + 19)); }), notFound);
    TCryptBytes longer = fp;
    longer.push_back(0xAA);
    // An extra trailing byte still finds the certificate, so only the leading bytes, as many as
    // the certificate's own thumbprint has, are compared.
    EXPECT_EQ(s.GetCertificateByHash(longer)->Name(), "Jan Novák");
}

TEST_F(CertStoreTest, KeyFileReadableByOthersIsRefused) {
    // Adding group and others read access gives mode 0644.
    fs::permissions(my + "/b_signer.key", fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::add);
    TCertSystemStore s;
    auto c = s.GetCertificateByName("Nov");
    // Looking the certificate up still works; the refusal comes when the hash acquires the private
    // key.
    const std::string e = ErrorOf([&] { TMD5Hash h(*c); });
    EXPECT_NE(e.find("b_signer.key je přístupný i skupině nebo ostatním (práva 0644)"), std::string::npos)
        << e;
    EXPECT_NE(e.find("|CryptAcquireCertificatePrivateKey"), std::string::npos);
    // Once owner-only access is restored, the same certificate object yields a signing key.
    fs::permissions(my + "/b_signer.key", fs::perms::owner_read | fs::perms::owner_write);
    TMD5Hash h(*c);
    EXPECT_EQ(h.KeySpec(), AT_SIGNATURE);
}

TEST(CryptHash, Md5AndBase64MatchTheOpensslCommand) {
    const std::string text = "Příliš žluťoučký kůň úpěl ďábelské ódy";
    const std::string file = CertDir() + "/text.txt";
    WriteBytes(file, text.data(), text.size());
    const std::string dgst = OpenSsl({"dgst", "-md5", "-r", file});
    TMD5Hash h;
    // Hashing in two pieces must give the same digest as openssl over the whole text.
    h.Hash(text.data(), 10);
    h.Hash(text.data() + 10, text.size() - 10);
    EXPECT_EQ(h.Content().size(), 16u);
    std::string hex = HexOf(h.Content());
    // openssl prints the digest in lowercase hex, and the first 32 characters of its -r output are
    // the digest.
    for (auto& c : hex)
        c = static_cast<char>(std::tolower(c));
    EXPECT_EQ(hex, dgst.substr(0, 32));
    WriteBytes(file, h.Content().data(), 16);
    std::string b64 = OpenSsl({"base64", "-in", file});
    // Drops the newline that the openssl base64 command appends.
    b64.pop_back();
    EXPECT_EQ(h.AsBase64(), b64);
    // Sixteen bytes make six base64 groups of four characters, 24 in all, ending in "==".
    EXPECT_EQ(h.AsBase64().size(), 24u);
    EXPECT_TRUE(h.CompareValue(h.Content()));
    // One byte short compares unequal rather than comparing only a prefix.
    EXPECT_FALSE(h.CompareValue(TCryptBytes(h.Content().begin(), h.Content().end() - 1)));
    // Without a certificate there is no key to sign or verify with.
    EXPECT_NE(ErrorOf([&] { h.Sign(); }).find("Chyba při podepisování\r\n\nVolání funkce CryptSignHash"),
              std::string::npos);
    EXPECT_NE(ErrorOf([&] {
                  // A hash with no certificate has no public key, so verification fails at key
                  // import.
                  h.Verify(TCryptBytes(256));
              }).find("Chyba při ověřování podpisu\r\n\nVolání funkce CryptImportPublicKeyInfo"),
              std::string::npos);
    // The value is final once read.
    EXPECT_NE(ErrorOf([&] { h.Hash("x", 1); }).find("CryptHashData skončilo s chybou"), std::string::npos);
    // A refused call changes nothing: the finished value is still there.
    EXPECT_EQ(ErrorOf([&] { h.Content(); }), "no error");
    EXPECT_EQ(h.AsBase64(), b64);
}

TEST(CryptHash, SignatureIsReversedPkcs1OverMd5AndInteroperatesWithOpenssl) {
    TCertificate signer;
    signer.Open(CertFile("signer.pfx"), "heslo");
    const std::string data = "Faktura 2024/0017; 12 500,00 Kč";
    TMD5Hash h(signer);
    h.Hash(data.data(), data.size());
    const TCryptBytes sig = h.Sign();
    // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit key.
    EXPECT_EQ(sig.size(), 256u);
    EXPECT_TRUE(h.Verify(sig));

    // openssl accepts it after the bytes are put back in their usual order.
    const std::string d = CertDir() + "/sig-";
    WriteBytes(d + "digest", h.Content().data(), h.Content().size());
    // The signature comes out with its bytes reversed; openssl needs them in the usual big-endian
    // order.
    TCryptBytes forward(sig.rbegin(), sig.rend());
    WriteBytes(d + "forward", forward.data(), forward.size());
    const ProcResult ok =
        test::Run({OpenSslBinary(), "pkeyutl", "-verify", "-certin", "-inkey", CertFile("signer.crt"),
                   "-pkeyopt", "digest:md5", "-in", d + "digest", "-sigfile", d + "forward"});
    EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
    // The unreversed bytes must fail in openssl, which shows the order really differs.
    WriteBytes(d + "reversed", sig.data(), sig.size());
    EXPECT_NE(test::Run({OpenSslBinary(), "pkeyutl", "-verify", "-certin", "-inkey", CertFile("signer.crt"),
                         "-pkeyopt", "digest:md5", "-in", d + "digest", "-sigfile", d + "reversed"})
                  .status,
              0);

    // A signature made by openssl verifies here with the public key only, after reversing.
    OpenSsl({"pkeyutl", "-sign", "-inkey", CertFile("signer.key"), "-pkeyopt", "digest:md5", "-in",
             d + "digest", "-out", d + "byopenssl"});
    std::ifstream f(d + "byopenssl", std::ios::binary);
    TCryptBytes theirs(std::istreambuf_iterator<char>(f), {});
    // openssl's signature is reversed into this code's order before it is verified.
    std::reverse(theirs.begin(), theirs.end());
    TCertificate publicOnly;
    publicOnly.Open(signer.CertEncoded());
    TMD5Hash v(publicOnly);
    // A certificate without a private key gives a key spec of 0.
    EXPECT_EQ(v.KeySpec(), 0u);
    v.SetContent(h.Content());
    EXPECT_TRUE(v.Verify(theirs));
    // The same key and digest give byte-identical signatures, so the two tools must agree exactly.
    EXPECT_EQ(theirs, sig); // PKCS #1 v1.5 is deterministic

    TCryptBytes bad = sig;
    // Flipping one bit makes Verify return false rather than throw.
    bad[100] ^= 1;
    EXPECT_FALSE(v.Verify(bad));
    // A signature one byte short is also rejected with false.
    EXPECT_FALSE(v.Verify(TCryptBytes(sig.begin(), sig.end() - 1)));
    // Without a private key there is nothing to sign with.
    EXPECT_NE(ErrorOf([&] { v.Sign(); }).find("Chyba při podepisování\r\n\nVolání funkce CryptSignHash"),
              std::string::npos);
}

TEST(CryptHash, KeepsItsOwnKeyWhenTheCertificateGoes) {
    std::unique_ptr<TMD5Hash> h;
    TCryptBytes sig;
    {
        TCertificate signer;
        signer.Open(CertFile("signer.pfx"), "heslo");
        // The hash must hold the key itself, because the certificate is destroyed at the end of
        // this block before Sign is called.
        h = std::make_unique<TMD5Hash>(signer);
        h->Hash("abc", 3);
    }
    sig = h->Sign();
    EXPECT_TRUE(h->Verify(sig));
}

} // namespace

namespace {

TEST(CertTool, ImportFillsAStoreThatListAndSigningRead) {
    const std::string root = CertDir() + "/tool-stores";
    // TZ=UTC0 fixes the dates that the tool prints when it lists certificates.
    const std::vector<std::string> env{"OSTROLEN_CERTSTORE=" + root, "TZ=UTC0"};
    const std::string pwFile = CertDir() + "/pfx-password";
    std::ofstream(pwFile) << "heslo\n";

    // Imports a PFX into a custom store, reading the password from a file.
    ProcResult r = test::Run({OSTROLEN_TOOL_BIN, "cert", "import", CertFile("legacy.pfx"), "--store", "Firma",
                              "--password-file", pwFile},
                             env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string fp = Fingerprint(CertFile("signer.crt"));
    // The result line is the thumbprint, the certificate name and a status, separated by tabs.
    EXPECT_EQ(r.out, fp + "\tJan Novák\tcertificate and private key imported\n");
    const std::string dir = root + "/Firma";
    // The store directory is created owner-only (0700) and the key file 0600.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(dir + "/" + fp + ".key").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The store is named in lowercase here; the import fails with status 1 in the PFX import call.
    r = test::Run({OSTROLEN_TOOL_BIN, "cert", "import", CertFile("signer.pfx"), "--store", "firma"}, env);
    EXPECT_EQ(r.status, 1); // no password file: the empty password is wrong
    EXPECT_NE(r.err.find("PFXImportCertStore"), std::string::npos) << r.err;

    // Listing under a third spelling finds the same store. Each line starts with the thumbprint, a
    // tab and the start date in UTC, and carries a "key" column.
    r = test::Run({OSTROLEN_TOOL_BIN, "cert", "list", "--store", "FIRMA"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(fp + "\t2024-01-01", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\tkey\tJan Novák\n"), std::string::npos) << r.out;

    // MY comes first with its localized name; the custom store comes last with an empty one.
    r = test::Run({OSTROLEN_TOOL_BIN, "cert", "stores"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Lines(r.out).front(), "MY\tOsobní");
    EXPECT_EQ(Lines(r.out).back(), "Firma\t");

    // The imported key signs.
    ::setenv("OSTROLEN_CERTSTORE", root.c_str(), 1);
    TCertSystemStore s;
    s.SetStoreName("firma");
    auto c = s.GetCertificateByHash(HexToBytes(fp));
    ::unsetenv("OSTROLEN_CERTSTORE");
    TMD5Hash h(*c);
    h.Hash("abc", 3);
    EXPECT_TRUE(h.Verify(h.Sign()));
}

TEST(DebugOutput, WritesOnlyWhenSwitchedOn) {
    const std::string root = CertDir() + "/debug-stores";
    fs::create_directories(root + "/MY");
    std::ofstream(root + "/MY/broken.crt") << "no certificate";
    // The tool succeeds in both runs, and the skip message appears only when OSTROLEN_DEBUG is not
    // empty; *value != 0 is true only for "1".
    for (const char* value : {"", "1"}) {
        ProcResult r = test::Run({OSTROLEN_TOOL_BIN, "cert", "list"},
                                 {"OSTROLEN_CERTSTORE=" + root, std::string("OSTROLEN_DEBUG=") + value});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err.find("skipped " + root + "/MY/broken.crt") != std::string::npos, *value != 0)
            << r.err;
    }
}

} // namespace
