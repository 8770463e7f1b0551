/*
 * Builds a set of test keys and certificates by running the openssl program, keeps it once per
 * build directory and gives each process a private copy. The first CertDir call constructs a
 * function-local static CertSet. That CertSet copies the shared set into a new temporary
 * directory, generating the set first when its marker file is missing, and deletes the copy at
 * process exit. OpenSsl locates the binary on PATH and throws on a nonzero exit; Fingerprint and
 * HexToBytes turn openssl's fingerprint text into bytes.
 */
#include "support/TestCerts.hpp"

#include "support/TestSupport.hpp"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

namespace ostrolen::test {

namespace {

namespace fs = std::filesystem;

void WriteText(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next openssl call reads it.
    std::ofstream(path, std::ios::binary) << text;
}

std::string MakeTempDir() {
    char tmpl[] = "/tmp/ostrolen-certs.XXXXXX";
    // mkdtemp fills in the trailing XXXXXX in place, so the array then holds the created
    // directory's path.
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

// Makes the whole set in dir.
void Generate(const std::string& dir) {
    const auto f = [&](const std::string& n) { return dir + "/" + n; };
    // A minimal CA configuration, for the certificates with chosen validity dates.
    fs::create_directories(f("newcerts"));
    // openssl ca needs an existing database file, empty at first, and a serial file to number the
    // certificates it issues.
    WriteText(f("index.txt"), "");
    WriteText(f("serial"), "1000\n");
    // The any policy makes every subject field optional except commonName, so each subject issued
    // below must carry a CN; copy_extensions = none drops extensions requested in the CSR.
    WriteText(f("ca.cnf"), "[ ca ]\ndefault_ca = test_ca\n[ test_ca ]\ndatabase = " + f("index.txt") +
                               "\nnew_certs_dir = " + f("newcerts") + "\nserial = " + f("serial") +
                               "\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
                               "email_in_dn = no\ncopy_extensions = none\n[ any ]\ncountryName = optional\n"
                               "organizationName = optional\ncommonName = supplied\n");
    const auto key = [&](const std::string& n) {
        OpenSsl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", f(n + ".key")});
        // Private keys are narrowed to owner read and write.
        fs::permissions(f(n + ".key"), fs::perms::owner_read | fs::perms::owner_write);
    };
    key("ca");
    OpenSsl({"req", "-x509", "-new", "-utf8", "-key", f("ca.key"), "-subj",
             "/C=CZ/O=Ostrolen/CN=Ostrolen Test CA", "-days", "3650", "-out", f("ca.crt")});
    key("self");
    OpenSsl({"req", "-x509", "-new", "-utf8", "-key", f("self.key"), "-subj", "/CN=Samostatný podpis",
             "-days", "3650", "-out", f("self.crt")});
    const auto issue = [&](const std::string& n, const std::string& subj, const std::string& from,
                           const std::string& to) {
        key(n);
        OpenSsl({"req", "-new", "-utf8", "-key", f(n + ".key"), "-subj", subj, "-out", f(n + ".csr")});
        // -startdate and -enddate set the validity window directly, so a certificate can be issued
        // already expired or not yet valid, which req -x509 with -days cannot do.
        OpenSsl({"ca", "-batch", "-utf8", "-notext", "-config", f("ca.cnf"), "-cert", f("ca.crt"), "-keyfile",
                 f("ca.key"), "-in", f(n + ".csr"), "-out", f(n + ".crt"), "-startdate", from, "-enddate",
                 to});
    };
    issue("signer", "/C=CZ/O=Firma, a.s./CN=Jan Novák", "20240101000000Z", "20850101000000Z");
    issue("expired", "/CN=Prošlý certifikát", "20200101000000Z", "20210101000000Z");
    issue("future", "/CN=Budoucí certifikát", "20900101000000Z", "20910101000000Z");
    OpenSsl({"x509", "-in", f("signer.crt"), "-outform", "DER", "-out", f("signer.der")});
    OpenSsl({"pkcs12", "-export", "-inkey", f("signer.key"), "-in", f("signer.crt"), "-certfile", f("ca.crt"),
             "-passout", "pass:heslo", "-out", f("signer.pfx")});
    // -legacy selects the older PKCS#12 encryption algorithms, giving a second file from the same
    // key and certificate in the older format.
    OpenSsl({"pkcs12", "-export", "-legacy", "-inkey", f("signer.key"), "-in", f("signer.crt"), "-certfile",
             f("ca.crt"), "-passout", "pass:heslo", "-out", f("legacy.pfx")});
    OpenSsl({"pkcs12", "-export", "-inkey", f("expired.key"), "-in", f("expired.crt"), "-passout",
             "pass:heslo", "-out", f("expired.pfx")});
}

// The keys take seconds to make, and every test runs in a process of its own: the set is made
// once per build directory (in a temporary directory renamed into place, so that processes
// running at the same time agree on one set) and each process works on a copy of its own.
std::string SharedSet() {
    const std::string shared = fs::path(OSTROLEN_TOOL_BIN).parent_path() / "test-certs";
    // expired.pfx is the last file Generate writes, so its presence stands for a complete set.
    if (!fs::exists(shared + "/expired.pfx")) {
        const std::string fresh = MakeTempDir();
        Generate(fresh);
        std::error_code ec;
        // The set is copied under a name unique to this process and then renamed into place, so
        // the shared directory appears whole or not at all. If another process renamed its copy
        // first, the rename onto the non-empty directory fails and this copy is removed.
        fs::copy(fresh, shared + ".new." + std::to_string(::getpid()), fs::copy_options::recursive, ec);
        if (!ec) fs::rename(shared + ".new." + std::to_string(::getpid()), shared, ec);
        if (ec) fs::remove_all(shared + ".new." + std::to_string(::getpid()), ec);
        // The generation directory goes either way; the error_code overloads keep cleanup failures
        // from throwing.
        fs::remove_all(fresh, ec);
    }
    return shared;
}

struct CertSet {
    std::string dir;
    CertSet() {
        dir = MakeTempDir();
        fs::copy(SharedSet(), dir, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        // Key files in the copy are given owner-only permissions again.
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".key")
                fs::permissions(e.path(), fs::perms::owner_read | fs::perms::owner_write);
    }
    ~CertSet() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

} // namespace

const std::string& CertDir() {
    // A function-local static is built on the first call with thread-safe initialisation and
    // destroyed at normal exit, and its destructor removes the copy.
    static CertSet set;
    return set.dir;
}

std::string CertFile(const std::string& name) {
    return CertDir() + "/" + name;
}

std::string OpenSslBinary() {
    // The spawn helper does not search PATH.
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        // Letting start reach p.size() also tries an empty last entry: for PATH "/a:" the
        // candidates are "/a/openssl" and "/openssl".
        for (std::size_t start = 0; start <= p.size();) {
            const auto end = std::min(p.find(':', start), p.size());
            const std::string candidate = p.substr(start, end - start) + "/openssl";
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
            start = end + 1;
        }
    }
    return "/usr/bin/openssl";
}

std::string OpenSsl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{OpenSslBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcResult r = Run(argv);
    if (r.status != 0) throw std::runtime_error("openssl " + args.front() + " failed: " + r.err);
    return r.out;
}

std::string Fingerprint(const std::string& certFile) {
    std::string out = OpenSsl({"x509", "-in", certFile, "-noout", "-fingerprint", "-sha1"});
    std::string hex;
    // Everything after '=' is filtered down to hex digits and upper-cased, which drops the colons
    // and the newline: "=ab:0c\n" becomes "AB0C".
    for (char c : out.substr(out.find('=') + 1))
        if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::toupper(c));
    return hex;
}

std::vector<unsigned char> HexToBytes(const std::string& hex) {
    std::vector<unsigned char> out;
    // Each pair of digits becomes one byte and an odd trailing digit is ignored: "AB0C1" gives
    // 0xAB, 0x0C.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

} // namespace ostrolen::test
