// cert import / list / stores: the certificate stores kept as directories (crypto/Certificate.hpp).
// signatures verify: the audit of signed records of a table.
#include "crypto/Certificate.hpp"
#include "crypto/OpenSsl.hpp"
#include "dataset/DateTime.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/DelimitedText.hpp"
#include "platform/Exception.hpp"
#include "platform/UniqueFd.hpp"
#include "tool/ToolCommands.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrolen::tool {

namespace {

// Gives two uppercase hex digits per byte, high nibble first: the byte 0xA5 gives "A5". CertImport
// names the stored .crt and .key files with it.
std::string Hex(const TCryptBytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto c : b) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Call it right after the failing call, before anything else can change errno.
std::string SysError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + std::strerror(errno);
}

// Creates a directory and its missing parents with mode 0700.
void MakeDirs(const std::string& path) {
    // Creates each prefix that ends at a '/' or at the end of the path: "a/b/c" tries "a", "a/b"
    // and then "a/b/c". Starting at 1 skips the empty prefix of an absolute path. EEXIST is
    // accepted, and an existing directory keeps its mode.
    for (std::size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos != path.size() && path[pos] != '/') continue;
        const std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw Exception(SysError("cannot create", part));
    }
}

// Writes a file through a temporary beside it, created with the given mode, then renamed.
void WriteFileWithMode(const std::string& path, const std::string& data, mode_t mode) {
    // Any leftover .tmp is unlinked first so that the exclusive create below can succeed.
    const std::string tmp = path + ".tmp";
    ::unlink(tmp.c_str());
    // With O_EXCL, open fails instead of reusing a file or link that appeared at that name after
    // the unlink. The mode applies from creation on, so key bytes are never written into a
    // wider-mode file.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    if (!fd) throw Exception(SysError("cannot create", tmp));
    if (!WriteAll(fd.Get(), data.data(), data.size())) {
        const std::string e = SysError("cannot write", tmp);
        // errno is captured in e before the close and unlink, which could change it.
        fd.Reset();
        ::unlink(tmp.c_str());
        throw Exception(e);
    }
    // fchmod sets the exact mode whatever the umask removed. fsync and a checked Close bring write
    // errors out before rename replaces the target, so any failure leaves the previous file in
    // place and the temporary removed.
    if (::fchmod(fd.Get(), mode) != 0 || ::fsync(fd.Get()) != 0 || fd.Close() != 0 ||
        ::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string e = SysError("cannot write", path);
        fd.Reset();
        ::unlink(tmp.c_str());
        throw Exception(e);
    }
}

// The BIO keeps ownership of p, so the text is copied out while the BIO is still alive.
std::string BioText(BIO* bio) {
    char* p = nullptr;
    const long n = BIO_get_mem_data(bio, &p);
    return std::string(p, static_cast<std::size_t>(n));
}

// The file is read in binary, so the bytes are kept as they are. A file without a line break is
// taken whole, and an empty file gives an empty password.
std::string ReadPasswordFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) throw Exception(SysError("cannot read the password file", path));
    std::string pw((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The password is the first line.
    if (auto eol = pw.find_first_of("\r\n"); eol != std::string::npos) pw.resize(eol);
    return pw;
}

// Value of an option "--name VALUE"; i is advanced past it.
std::string OptionValue(const std::vector<std::string>& args, std::size_t& i) {
    // On success i points at the value, so the caller's loop increment steps past both words.
    if (i + 1 >= args.size()) throw UsageError{args[i] + " needs a value"};
    return args[++i];
}

// args[0] is "import", so parsing starts at 1. Without --password-file the PFX is opened with an
// empty password. Both output files are named after the certificate's hex hash, so importing the
// same certificate again replaces them.
int CertImport(const std::vector<std::string>& args) {
    std::string file, storeName = "MY", passwordFile;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--store")
            storeName = OptionValue(args, i);
        else if (args[i] == "--password-file")
            passwordFile = OptionValue(args, i);
        else if (!args[i].empty() && args[i][0] == '-')
            throw UsageError{"unknown option " + args[i]};
        else if (file.empty())
            file = args[i];
        else
            throw UsageError{"expects one FILE.pfx"};
    }
    if (file.empty()) throw UsageError{"expects FILE.pfx"};
    const std::string password = passwordFile.empty() ? std::string() : ReadPasswordFile(passwordFile);

    TCertificate cert;
    cert.Open(file, password);
    TCertSystemStore store;
    store.SetStoreName(storeName);
    const std::string dir = store.StoreDirectory();
    // MakeDirs leaves an existing store directory's mode alone, so the chmod below forces 0700.
    MakeDirs(dir);
    ::chmod(dir.c_str(), 0700);

    const std::string base = dir + "/" + Hex(cert.Hash());
    openssl::BioPtr certBio(BIO_new(BIO_s_mem()));
    if (!certBio || PEM_write_bio_X509(certBio.get(), cert.CertContext()->Cert.get()) != 1)
        throw Exception("cannot encode the certificate");
    bool withKey = false;
    // The key file, when a private key can be acquired, is written before the certificate file. An
    // encoding failure throws before either file is written.
    if (auto key = AcquireCertificatePrivateKey(*cert.CertContext())) {
        openssl::BioPtr keyBio(BIO_new(BIO_s_mem()));
        if (!keyBio ||
            PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
            throw Exception("cannot encode the private key");
        WriteFileWithMode(base + ".key", BioText(keyBio.get()), 0600);
        withKey = true;
    }
    WriteFileWithMode(base + ".crt", BioText(certBio.get()), 0644);
    // Prints one tab-separated line: hash, certificate name, outcome.
    std::printf("%s\t%s\t%s\n", Hex(cert.Hash()).c_str(), cert.Name().c_str(),
                withKey ? "certificate and private key imported" : "certificate imported (no private key)");
    return 0;
}

// Asks the store for Certificates(i) with rising i until one comes back empty. Each line holds the
// hash, the validity start and end, "key" or "-", and the name, separated by tabs.
int CertList(const std::vector<std::string>& args) {
    std::string storeName = "MY";
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--store")
            storeName = OptionValue(args, i);
        else
            throw UsageError{"unknown argument " + args[i]};
    }
    TCertSystemStore store;
    store.SetStoreName(storeName);
    for (int i = 0;; ++i) {
        auto c = store.Certificates(i);
        if (!c) break;
        std::printf("%s\t%s\t%s\t%s\t%s\n", Hex(c->Hash()).c_str(),
                    DateTimeToText(TDateTime(c->NotBefore())).c_str(),
                    DateTimeToText(TDateTime(c->NotAfter())).c_str(), c->HasPrivateKey() ? "key" : "-",
                    c->Name().c_str());
    }
    return 0;
}

int CertStores(const std::vector<std::string>& args) {
    // args[0] is "stores"; the error shows the first extra word.
    if (args.size() != 1) throw UsageError{"takes no arguments: " + args[1]};
    for (const auto& name : TCertSystemStore::GetNames()) {
        const std::string loc = FindLocalizedStoreName(name);
        std::printf("%s\t%s\n", name.c_str(), loc.c_str());
    }
    return 0;
}

// Each handler gets the whole args, with the subcommand word at index 0.
int Cert(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError{"expects import, list or stores"};
    if (args[0] == "import") return CertImport(args);
    if (args[0] == "list") return CertList(args);
    if (args[0] == "stores") return CertStores(args);
    throw UsageError{"unknown cert command " + args[0]};
}

// ---- signatures verify ----

std::vector<std::string> SplitList(const std::string& text, char sep) {
    // Splits at each sep, trims spaces (only ' ') at both ends and drops empty items: "a, ,b,"
    // gives {"a","b"}. The loop runs while start <= size so that the last item is seen, and
    // std::min turns npos into the end.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        const auto end = std::min(text.find(sep, start), text.size());
        std::string item = text.substr(start, end - start);
        while (!item.empty() && item.front() == ' ')
            item.erase(item.begin());
        while (!item.empty() && item.back() == ' ')
            item.pop_back();
        if (!item.empty()) out.push_back(item);
        start = end + 1;
    }
    return out;
}

// Reads the table's primary key, builds one select, and lets TOVQuery verify each row's signature
// in column. Rows that are not OK are printed with their key values, followed by a summary line.
int SignaturesVerify(const std::vector<std::string>& args) {
    if (args.empty()) throw UsageError{"expects verify"};
    if (args[0] != "verify") throw UsageError{"unknown signatures command " + args[0]};
    std::string dbname, table, column, fields, where;
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--dbname")
            dbname = OptionValue(args, i);
        else if (args[i] == "--table")
            table = OptionValue(args, i);
        else if (args[i] == "--column")
            column = OptionValue(args, i);
        else if (args[i] == "--fields")
            fields = OptionValue(args, i);
        else if (args[i] == "--where")
            where = OptionValue(args, i);
        else
            throw UsageError{"unknown argument " + args[i]};
    }
    if (dbname.empty() || table.empty() || column.empty())
        throw UsageError{"--dbname, --table and --column are required"};

    // Server, port, user and password come from libpq's environment (PGHOST, PGPORT, PGUSER,
    // PGPASSWORD or ~/.pgpass).
    TOVConnection conn;
    conn.SetDatabase(dbname);
    conn.Connect();

    // "public.orders" gives two parts; each is quoted as an identifier, and the parts are joined
    // with '.'.
    const std::vector<std::string> tableParts = SplitList(table, '.');
    if (tableParts.empty() || tableParts.size() > 2)
        throw UsageError{"--table expects TABLE or SCHEMA.TABLE"};
    std::string qualified;
    for (const auto& part : tableParts) {
        qualified += (qualified.empty() ? "" : ".") + conn.QuoteIdentifier(part);
    }
    // The table's primary key names each reported row.
    std::vector<std::string> key;
    {
        TOVQuery q(&conn);
        q.SetCommandType(ovdsctQuery);
        // The qualified name goes in as a literal cast to regclass, so the server resolves it and
        // an unknown table fails here. array_position keeps the key columns in index order.
        q.SetCommandText(
            "select a.attname::text as n from pg_index i join pg_attribute a on a.attrelid = i.indrelid "
            "and a.attnum = any(i.indkey) where i.indisprimary and i.indrelid = " +
            conn.QuoteLiteral(qualified) + "::regclass order by array_position(i.indkey, a.attnum)");
        q.Open();
        for (q.First(); !q.Eof(); q.Next())
            key.push_back(q.FieldByName("N").AsString());
    }
    std::vector<std::string> signedFields = SplitList(fields, ',');
    std::string select;
    // Without --fields every column is read, the key and the signature column among them. With
    // --fields only the listed columns and the signature column are read.
    if (signedFields.empty()) {
        select = "*";
    } else {
        for (const auto& f : signedFields)
            select += (select.empty() ? "" : ", ") + conn.QuoteIdentifier(f);
        select += ", " + conn.QuoteIdentifier(column);
    }
    // Key columns read only to name the rows are kept out of the hash.
    std::vector<std::string> excluded;
    // A key column not already read is added under the alias __key_NAME and listed in excluded.
    // With select * every key column is already present, so nothing is added.
    for (const auto& k : key) {
        bool listed = signedFields.empty();
        for (const auto& f : signedFields)
            if (f == k) listed = true;
        if (!listed) {
            select += ", " + conn.QuoteIdentifier(k) + " as " + conn.QuoteIdentifier("__key_" + k);
            excluded.push_back("__key_" + k);
        }
    }
    std::string order;
    for (const auto& k : key)
        order += (order.empty() ? "" : ", ") + conn.QuoteIdentifier(k);
    std::string sql = "select " + select + " from " + qualified;
    // The --where text is appended to the SQL exactly as given.
    if (!where.empty()) sql += " where " + where;
    // Ordering by the key gives a stable row order. Without a primary key the server's order is
    // used, and rows are named by RecNo.
    if (!order.empty()) sql += " order by " + order;

    TOVQuery q(&conn);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText(sql);
    q.SetSignTargetFieldName(column);
    // Joined by the list's own rules: a name holding quotes or commas stays one name.
    q.SetSignExcludedFieldNames(JoinDelimitedText(excluded));
    q.Open();

    int total = 0, failed = 0;
    // A row fails when verification returns any state but rssOK or throws. Line breaks in an
    // exception's text become spaces, so each report stays on one tab-separated line.
    for (q.First(); !q.Eof(); q.Next()) {
        ++total;
        std::string state;
        try {
            const auto s = q.VerifyRecordSignature();
            if (s == TOVQuery::rssOK) continue;
            state = TOVQuery::RecSignatureStateName(s);
        } catch (const std::exception& e) {
            std::string m = e.what();
            for (auto& c : m)
                if (c == '\r' || c == '\n') c = ' ';
            state = "error: " + m;
        }
        ++failed;
        std::string name;
        if (key.empty()) {
            name = "row " + std::to_string(q.RecNo());
        } else {
            // Each key column is looked up under its own name first, then under its __key_ alias,
            // with "?" when neither is found. Example: the key (id, part) gives "id=5, part=2".
            for (const auto& k : key) {
                TField* f = q.FindField(k);
                if (!f) f = q.FindField("__key_" + k);
                name += (name.empty() ? "" : ", ") + k + "=" + (f ? f->AsString() : std::string("?"));
            }
        }
        std::printf("%s\t%s\n", name.c_str(), state.c_str());
    }
    std::printf("%d rows checked, %d OK, %d not OK\n", total, total - failed, failed);
    // Exit 0 only when every row checked was OK.
    return failed == 0 ? 0 : 1;
}

// Both commands are registered at static initialization.
const ToolCommandRegistrar certCommand{
    {"cert", "import FILE.pfx [--store NAME] [--password-file F] | list [--store NAME] | stores",
     "fill a certificate store from a PFX file, list a store's certificates, list the stores", &Cert}};
const ToolCommandRegistrar signaturesCommand{
    {"signatures", "verify --dbname DB --table T --column C [--fields F1,F2...] [--where TEXT]",
     "check the signature block of every row; lists the rows that are not OK, exit 1 when any",
     &SignaturesVerify}};

} // namespace

} // namespace ostrolen::tool
