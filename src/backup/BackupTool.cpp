// ostrolen-tool backup: look into, check and restore the backups the agent writes.
//
//   backup inspect FILE|DIR [--key-file F] [--key KEY] [--password PW]   layers, entries, headers
//   backup verify  FILE|DIR [--key-file F] [--key KEY] [--password PW]   also checks every entry
//   backup restore FILE --dbname DB [--jobs N] [--key-file F] [--key KEY] [--password PW]
//                  [-- PG_RESTORE_ARGS...]
//
// A logical backup is read as a stream (see BackupReader.hpp): the AES-256-CBC layer (the
// built-in key, or the site key of --key-file), with --key the RC4 layer of the dump job, the
// zip archive (the file's password unless --password says otherwise) and each entry's header.
// Nothing is unpacked to disk, except an entry that pg_restore must read with parallel jobs:
// it needs a file it can seek in. A directory is taken as a base backup.
#include "backup/BackupTool.hpp"

#include "backup/BackupFile.hpp"
#include "backup/BackupReader.hpp"
#include "backup/DumpChunks.hpp"
#include "backup/OVDump.hpp"
#include "platform/Exception.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/TempFile.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <numeric>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrolen {

namespace {

struct Options {
    std::string command;
    std::string file;
    std::string key;     // RC4 layer of the dump job
    std::string keyFile; // site key
    std::string password;
    std::string dbname;
    int jobs = 1;
    std::vector<std::string> restoreArgs;
};

const char* kUsage =
    "usage: ostrolen-tool backup inspect FILE|DIR [--key-file FILE] [--key KEY] [--password PW]\n"
    "       ostrolen-tool backup verify FILE|DIR [--key-file FILE] [--key KEY] [--password PW]\n"
    "       ostrolen-tool backup restore FILE --dbname DB [--jobs N] [--key-file FILE] [--key KEY]"
    " [--password PW] [-- PG_RESTORE_ARGS...]\n";

int Usage() {
    std::cerr << kUsage;
    return 2;
}

// The data of an entry without its backup header, pulled as it is read.
class TDumpStream {
public:
    TDumpStream(const TBackupReader& aReader, size_t aIndex, std::atomic<uint64_t>* aProgress = nullptr)
        : R(aReader), I(aIndex), S(aReader.Open(aIndex)), Progress(aProgress) {}

    // The entry's header (read from the start of the entry; nothing more is read).
    const std::string& Header() {
        if (!Started) Start();
        return H;
    }
    size_t Read(char* b, size_t n) {
        if (!Started) Start();
        if (Pos < Start_.size()) {
            const size_t m = std::min(n, Start_.size() - Pos);
            std::memcpy(b, Start_.data() + Pos, m);
            Pos += m;
            return m;
        }
        const size_t r = S->Read(reinterpret_cast<unsigned char*>(b), n);
        if (Progress) *Progress += r;
        return r;
    }
    // Reads to the end: the entry's CRC and size are checked there. Returns the bytes of data.
    uint64_t Drain() {
        std::vector<char> buf(1 << 20);
        uint64_t n = 0;
        for (size_t r; (r = Read(buf.data(), buf.size())) > 0;)
            n += r;
        return n;
    }

private:
    void Start() {
        Started = true;
        unsigned char buf[4100];
        size_t got = 0;
        while (got < sizeof buf) {
            const size_t r = S->Read(buf + got, sizeof buf - got);
            if (r == 0) break;
            got += r;
            if (got >= 4 && std::memcmp(buf, "--\r\n", 4) != 0) break;
        }
        if (Progress) *Progress += got;
        Start_.assign(reinterpret_cast<char*>(buf), got);
        const long h = HeaderLength(Start_);
        if (h < 0) throw Exception(R.EntryError(I, "hlavička zálohy nekončí v prvních 4096 bajtech"));
        H = Start_.substr(0, static_cast<size_t>(h));
        Pos = static_cast<size_t>(h);
    }
    const TBackupReader& R;
    size_t I;
    std::unique_ptr<TBackupReader::TEntryStream> S;
    std::atomic<uint64_t>* Progress;
    bool Started = false;
    std::string Start_, H;
    size_t Pos = 0;
};

// An entry decrypted and inflated ahead of pg_restore in a thread of its own, a few blocks at a
// time: pg_restore (and the server behind it) never waits for the next block to be produced.
// On the way, the rows of each table's data are joined into larger chunks (JoinDataChunks):
// pg_restore then sends the server far fewer COPY messages than one per row.
class TReadAhead {
public:
    explicit TReadAhead(TDumpStream& aSource) : FSource(aSource) {
        FThread = std::thread([this] { Produce(); });
    }
    ~TReadAhead() {
        {
            std::lock_guard lock(FMutex);
            FStop = true;
        }
        FCv.notify_all();
        FThread.join();
    }
    TReadAhead(const TReadAhead&) = delete;
    TReadAhead& operator=(const TReadAhead&) = delete;

    size_t Read(char* b, size_t n) {
        std::unique_lock lock(FMutex);
        FCv.wait(lock, [&] { return !FBlocks.empty() || FEnd; });
        if (FBlocks.empty()) {
            if (FFailure) std::rethrow_exception(FFailure);
            return 0;
        }
        std::vector<char>& front = FBlocks.front();
        const size_t m = std::min(n, front.size() - FPos);
        std::memcpy(b, front.data() + FPos, m);
        FPos += m;
        if (FPos == front.size()) {
            FBlocks.erase(FBlocks.begin());
            FPos = 0;
            FCv.notify_all();
        }
        return m;
    }

private:
    static constexpr size_t kBlock = 1 << 18, kBlocks = 8;
    struct TStopped {};
    // Hands a full block to the reader, waiting while kBlocks wait already.
    void Push(std::vector<char>& aBlock) {
        std::unique_lock lock(FMutex);
        FCv.wait(lock, [&] { return FBlocks.size() < kBlocks || FStop; });
        if (FStop) throw TStopped{};
        FBlocks.push_back(std::move(aBlock));
        FCv.notify_all();
        aBlock = std::vector<char>();
        aBlock.reserve(kBlock);
    }
    void Produce() {
        try {
            std::vector<char> block;
            block.reserve(kBlock);
            JoinDataChunks([this](char* b, size_t n) { return FSource.Read(b, n); },
                           [&](const char* b, size_t n) {
                               while (n > 0) {
                                   const size_t m = std::min(n, kBlock - block.size());
                                   block.insert(block.end(), b, b + m);
                                   b += m;
                                   n -= m;
                                   if (block.size() == kBlock) Push(block);
                               }
                           });
            if (!block.empty()) Push(block);
        } catch (const TStopped&) {
        } catch (...) {
            std::lock_guard lock(FMutex);
            FFailure = std::current_exception();
        }
        std::lock_guard lock(FMutex);
        FEnd = true;
        FCv.notify_all();
    }
    TDumpStream& FSource;
    std::mutex FMutex;
    std::condition_variable FCv;
    std::vector<std::vector<char>> FBlocks;
    size_t FPos = 0;
    bool FStop = false, FEnd = false;
    std::exception_ptr FFailure;
    std::thread FThread;
};

// pg_restore (the version the toolkit locates) with the given parameters; its standard output
// goes to aOut, its error output to aErrors, its standard input comes from aInput when given.
template <class TInput = TDumpStream>
bool PgRestore(const std::string& aParams, std::string* aErrors, std::string* aOut = nullptr,
               TInput* aInput = nullptr) {
    TOVCommand cmd;
    cmd.SetCommand("pg_restore");
    cmd.SetCommandLineParams(aParams);
    cmd.OnLogWrite = [&](TPGBinBase&, const std::string& m) {
        if (aOut) *aOut += m;
    };
    cmd.OnError = [&](TPGBinBase&, const std::string& m) {
        if (aErrors) *aErrors += m;
    };
    if (aInput) cmd.StdinSource = [aInput](char* b, size_t n) { return aInput->Read(b, n); };
    return cmd.Execute();
}

void PrintEntry(std::ostream& out, const TBackupEntry& e, const std::vector<std::string>& header, size_t no) {
    out << "entry " << no << ": " << e.Name << " (" << e.Size << " bytes)\n";
    if (header.empty()) out << "  (no header)\n";
    for (const auto& l : header)
        out << "  " << l << "\n";
}

bool IsDirectory(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> ListDirectory(const std::string& p) {
    std::vector<std::string> names;
    if (const DirPtr d(::opendir(p.c_str())); d) {
        while (dirent* e = ::readdir(d.get()))
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A base backup directory: pg_basebackup's tar files and manifest.
int BaseBackup(const Options& o, bool verify, std::ostream& out) {
    auto names = ListDirectory(o.file);
    out << "base backup: " << o.file << "\n";
    bool ok = true;
    bool hasBase = false, hasManifest = false;
    for (const auto& n : names) {
        struct stat st {};
        ::stat((o.file + "/" + n).c_str(), &st);
        out << "  " << n << " (" << st.st_size << " bytes)";
        if (n == "backup_manifest") hasManifest = true;
        if (n == "base.tar.gz" || n == "base.tar") hasBase = true;
        if (verify && (n.size() > 7 && n.substr(n.size() - 7) == ".tar.gz")) {
            ProcessRun run;
            run.argv = {"tar", "-tzf", o.file + "/" + n};
            run.onStdout = [](std::string_view) {};
            std::string err;
            run.onStderr = [&](std::string_view s) { err.append(s); };
            bool good = RunProcess(run).Success();
            out << (good ? "  ok" : "  DAMAGED: " + err);
            ok = ok && good;
        }
        out << "\n";
    }
    if (verify) {
        if (!hasBase) out << "FAULT: no base.tar.gz\n";
        if (!hasManifest) out << "FAULT: no backup_manifest\n";
        ok = ok && hasBase && hasManifest;
        out << (ok ? "verified: the base backup is complete\n" : "VERIFY FAILED\n");
    }
    return ok ? 0 : 1;
}

std::string ZipSummary(const TBackupReader& r) {
    const auto& entries = r.Entries();
    std::string s = "zip archive: " + std::to_string(entries.size()) + " entries";
    if (entries.empty()) return s;
    const TBackupEntry& e = entries[0];
    s += e.Encrypted() ? ", PKWARE password" : ", no password";
    if (e.Method == 0)
        s += ", stored";
    else if (e.Method == 8)
        s += e.CompSize >= e.Size ? ", deflate (stored blocks)" : ", deflate";
    else
        s += ", compressed";
    return s;
}

// Counts the objects of a pg_restore --list listing (its comment lines start with ';').
size_t ListedObjects(const std::string& aListing) {
    size_t n = 0, i = 0;
    while (i < aListing.size()) {
        size_t j = aListing.find('\n', i);
        if (j == std::string::npos) j = aListing.size();
        if (j > i && aListing[i] != ';' && aListing[i] != '\r') ++n;
        i = j + 1;
    }
    return n;
}

int Inspect(const Options& o, bool verify, std::ostream& out = std::cout, std::ostream& err = std::cerr) {
    if (IsDirectory(o.file)) return BaseBackup(o, verify, out);
    TBackupReader reader(o.file, o.keyFile, o.password, o.key);
    out << "file: " << o.file << "\n";
    for (const auto& l : reader.Layers())
        out << "layer: " << l << "\n";
    if (reader.Content() == TBackupContent::Zip) out << ZipSummary(reader) << "\n";
    if (!o.keyFile.empty() && !verify && !reader.Password().empty())
        out << "zip password: " << reader.Password() << "\n";
    bool ok = true;
    size_t batchesListed = 0, objects = 0;
    const auto& entries = reader.Entries();
    for (size_t i = 0; i < entries.size(); ++i) {
        std::vector<std::string> header;
        try {
            TDumpStream ds(reader, i);
            header = HeaderLines(ds.Header());
            PrintEntry(out, entries[i], header, i + 1);
            size_t listed = 0;
            for (const auto& l : header)
                if (l.rfind("-- BackupSource ", 0) == 0 && l.rfind("-- BackupSource = ", 0) != 0) ++listed;
            batchesListed = std::max(batchesListed, listed);
            if (!verify) continue;
            std::string errors, listing;
            // pg_restore reads the table of contents from the stream and stops; the rest of the
            // entry is then read for its CRC.
            bool good = PgRestore("--list", &errors, &listing, &ds);
            const size_t n = ListedObjects(listing);
            ds.Drain();
            if (!header.empty() && (header.size() < 2 || header[1].rfind("-- BackupType = ", 0) != 0)) {
                good = false;
                errors += "poškozená hlavička zálohy\n";
            }
            if (good && n == 0) {
                good = false;
                errors += "pg_restore nenašel v obsahu žádný objekt\n";
            }
            if (good) {
                objects += n;
                out << "  decrypts, CRC matches, pg_restore reads its table of contents: " << n
                    << " objects\n";
            } else {
                out << "  FAULT: " << errors;
                if (errors.empty() || errors.back() != '\n') out << "\n";
            }
            ok = ok && good;
        } catch (const std::exception& e) {
            if (!verify) throw;
            if (header.empty()) PrintEntry(out, entries[i], header, i + 1);
            out << "  FAULT: " << e.what() << "\n";
            err << "ostrolen-tool backup: " << e.what() << "\n";
            ok = false;
        }
    }
    if (!verify) return 0;
    if (entries.empty()) {
        out << "FAULT: no entries\n";
        ok = false;
    }
    if (batchesListed > 0 && batchesListed != entries.size()) {
        out << "FAULT: the headers list " << batchesListed << " batches, the archive holds " << entries.size()
            << "\n";
        ok = false;
    }
    if (ok)
        out << "verified: every entry decrypts, its CRC matches and pg_restore reads its table of contents ("
            << objects << " objects)\n";
    else
        out << "VERIFY FAILED\n";
    return ok ? 0 : 1;
}

// Free bytes for an unprivileged user in the directory's filesystem.
uint64_t FreeSpace(const std::string& aDir) {
    struct statvfs v {};
    if (::statvfs(aDir.c_str(), &v) != 0) return 0;
    return static_cast<uint64_t>(v.f_bavail) * v.f_frsize;
}

// Progress of a restore on a terminal: bytes of entry data handed to pg_restore.
class TProgress {
public:
    TProgress(uint64_t aTotal, size_t aEntries) : FTotal(aTotal), FEntries(aEntries) {
        if (!::isatty(STDERR_FILENO)) return;
        FThread = std::thread([this] {
            std::unique_lock lock(FMutex);
            while (!FStop) {
                Show();
                FCv.wait_for(lock, std::chrono::milliseconds(500));
            }
            Show();
            std::cerr << "\n";
        });
    }
    ~TProgress() {
        {
            std::lock_guard lock(FMutex);
            FStop = true;
        }
        FCv.notify_all();
        if (FThread.joinable()) FThread.join();
    }
    std::atomic<uint64_t> Bytes{0};
    std::atomic<size_t> Done{0};

private:
    void Show() {
        const double mb = static_cast<double>(Bytes.load()) / 1048576.0;
        const double total = static_cast<double>(FTotal) / 1048576.0;
        char line[160];
        std::snprintf(line, sizeof line, "\robnova: %.0f / %.0f MB, položek %zu / %zu", mb, total,
                      Done.load(), FEntries);
        std::cerr << line << std::flush;
    }
    uint64_t FTotal;
    size_t FEntries;
    std::mutex FMutex;
    std::condition_variable FCv;
    bool FStop = false;
    std::thread FThread;
};

// Whether the archive's last entry holds the public schema alone (the site's
// OSTROLEN_BACKUP_PUBLIC, which the dump job writes after the companies' entries): its own
// batch line, or the schemas of a job in one run, name public and nothing else.
bool LastHoldsPublicAlone(const TBackupReader& aReader) {
    const size_t count = aReader.Entries().size();
    if (count < 2) return false;
    try {
        TDumpStream ds(aReader, count - 1);
        const std::string own = "-- BackupSource " + std::to_string(count) + " = public";
        for (const auto& line : HeaderLines(ds.Header()))
            if (line == own || line == "-- BackupSchemas = public") return true;
    } catch (const std::exception&) {
        // An entry whose header cannot be read fails where it is restored, with the reason.
    }
    return false;
}

int Restore(const Options& o) {
    if (o.dbname.empty()) return Usage();
    TBackupReader reader(o.file, o.keyFile, o.password, o.key);
    const auto& entries = reader.Entries();
    const size_t count = entries.size();
    const TRestoreJobs rule = RestoreJobsRule(o.restoreArgs);
    const size_t jobs = static_cast<size_t>(o.jobs);
    // Entries (companies) are independent: with jobs they are restored side by side, each
    // from a pipe. Jobs left over go to pg_restore -j, which needs the entry as a file.
    const size_t concurrency = rule == TRestoreJobs::Allowed ? std::max<size_t>(1, std::min(jobs, count)) : 1;
    const size_t perEntry = rule == TRestoreJobs::Allowed ? jobs / concurrency : 1;
    const bool asFile = perEntry > 1 || rule == TRestoreJobs::Chosen;
    uint64_t total = 0;
    for (const auto& e : entries)
        total += e.Size;
    TProgress progress(total, count);
    std::mutex m;
    size_t next = 0;
    bool ok = true;
    auto restoreOne = [&](size_t i) {
        const TBackupEntry& e = entries[i];
        std::string errors;
        bool good = false;
        try {
            TDumpStream ds(reader, i, &progress.Bytes);
            std::string params = "--exit-on-error -d " + QuoteArgument(o.dbname);
            if (perEntry > 1) params += " -j " + std::to_string(perEntry);
            for (const auto& a : o.restoreArgs)
                params += " " + QuoteArgument(a);
            if (asFile) {
                // pg_restore seeks in the file: the entry is unpacked, once it is known to fit.
                const uint64_t room = FreeSpace(TempDirectory());
                if (e.Size > room)
                    throw Exception("Položka archivu " + e.Name + " v záloze " + o.file +
                                    " má po rozbalení " + std::to_string(e.Size) +
                                    " bajtů, v dočasném adresáři " + TempDirectory() + " je volných jen " +
                                    std::to_string(room) + " bajtů");
                UniqueFd fd;
                TempFile data("", ".tmp", fd);
                std::vector<char> buf(1 << 20);
                for (size_t r; (r = ds.Read(buf.data(), buf.size())) > 0;)
                    if (!WriteAll(fd.Get(), buf.data(), r))
                        throw Exception("Chyba zápisu do " + data.Path() + ": " + std::strerror(errno));
                if (fd.Close() != 0)
                    throw Exception("Chyba zápisu do " + data.Path() + ": " + std::strerror(errno));
                good = PgRestore(params + " " + QuoteArgument(data.Path()), &errors);
            } else {
                ds.Header(); // the header is read before the thread starts
                TReadAhead ahead(ds);
                good = PgRestore(params, &errors, nullptr, &ahead);
                // What pg_restore did not read is still checked (CRC and size).
                if (good) {
                    std::vector<char> rest(1 << 20);
                    while (ahead.Read(rest.data(), rest.size()) > 0) {
                    }
                }
            }
        } catch (const std::exception& ex) {
            errors += std::string(ex.what()) + "\n";
            good = false;
        }
        std::lock_guard lock(m);
        ++progress.Done;
        std::cout << "entry " << i + 1 << " (" << e.Name << "): " << (good ? "restored" : "FAILED")
                  << std::endl;
        if (!good) std::cerr << errors;
        ok = ok && good;
    };
    // Public's entry is the archive's last, yet the companies' tables may refer to its tables
    // (keys, types, functions): it is restored first, before any company's entry starts.
    std::vector<size_t> order(count);
    std::iota(order.begin(), order.end(), size_t{0});
    if (LastHoldsPublicAlone(reader)) {
        std::rotate(order.begin(), order.end() - 1, order.end());
        restoreOne(order[next++]);
    }
    std::vector<std::thread> workers;
    for (size_t w = 0; w < concurrency; ++w)
        workers.emplace_back([&] {
            for (;;) {
                size_t i;
                {
                    std::lock_guard lock(m);
                    if (next >= count) return;
                    i = order[next++];
                }
                restoreOne(i);
            }
        });
    for (auto& w : workers)
        w.join();
    return ok && count > 0 ? 0 : 1;
}

// pg_restore's options (its getopt_long table): short options with a value, and the long ones.
struct TLongOption {
    const char* name;
    bool value;
    char effect; // '1' one transaction, 'l' listing, 'f' file, 'j' jobs, 0 none
};
constexpr TLongOption kLongOptions[] = {
    {"clean", false, 0},
    {"create", false, 0},
    {"data-only", false, 0},
    {"dbname", true, 0},
    {"exit-on-error", false, 0},
    {"exclude-schema", true, 0},
    {"file", true, 'f'},
    {"format", true, 0},
    {"function", true, 0},
    {"host", true, 0},
    {"index", true, 0},
    {"jobs", true, 'j'},
    {"list", false, 'l'},
    {"no-privileges", false, 0},
    {"no-acl", false, 0},
    {"no-owner", false, 0},
    {"no-reconnect", false, 0},
    {"port", true, 0},
    {"no-password", false, 0},
    {"password", false, 0},
    {"schema", true, 0},
    {"schema-only", false, 0},
    {"superuser", true, 0},
    {"table", true, 0},
    {"trigger", true, 0},
    {"use-list", true, 0},
    {"username", true, 0},
    {"verbose", false, 0},
    {"single-transaction", false, '1'},
    {"if-exists", false, 0},
    {"disable-triggers", false, 0},
    {"enable-row-security", false, 0},
    {"no-data-for-failed-tables", false, 0},
    {"no-publications", false, 0},
    {"no-security-labels", false, 0},
    {"no-subscriptions", false, 0},
    {"no-table-access-method", false, 0},
    {"no-tablespaces", false, 0},
    {"no-comments", false, 0},
    {"use-set-session-authorization", false, 0},
    {"strict-names", false, 0},
    {"role", true, 0},
    {"section", true, 0},
    {"filter", true, 0},
    {"transaction-size", true, 0},
};
constexpr const char* kShortWithValue = "dfFhIjLnNpPStTU";
constexpr const char* kShortFlags = "acCelOsRvwWx1";

} // namespace

bool VerifyBackupFile(const std::string& aPath, const std::string& aKeyFile, std::ostream& aReport) {
    Options o;
    o.command = "verify";
    o.file = aPath;
    o.keyFile = aKeyFile.empty() ? BackupKeyFileSetting() : aKeyFile;
    try {
        return Inspect(o, true, aReport, aReport) == 0;
    } catch (const std::exception& e) {
        aReport << e.what() << "\n";
        return false;
    }
}

TRestoreJobs RestoreJobsRule(const std::vector<std::string>& aArgs) {
    TRestoreJobs rule = TRestoreJobs::Allowed;
    auto apply = [&](char effect) {
        if (effect == '1' || effect == 'l' || effect == 'f') rule = TRestoreJobs::RuledOut;
        if (effect == 'j' && rule == TRestoreJobs::Allowed) rule = TRestoreJobs::Chosen;
    };
    for (size_t i = 0; i < aArgs.size(); ++i) {
        const std::string& a = aArgs[i];
        if (a == "--") break;
        if (a.size() < 2 || a[0] != '-') continue; // a file name or another operand
        if (a[1] == '-') {
            const auto eq = a.find('=');
            const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
            const TLongOption* found = nullptr;
            size_t matches = 0;
            for (const auto& opt : kLongOptions) {
                if (name == opt.name) {
                    found = &opt;
                    matches = 1;
                    break;
                }
                // An unambiguous abbreviation counts as the option.
                if (!name.empty() && std::string_view(opt.name).substr(0, name.size()) == name) {
                    found = &opt;
                    ++matches;
                }
            }
            if (matches != 1) continue; // pg_restore refuses it on its own
            apply(found->effect);
            if (found->value && eq == std::string::npos) ++i; // the value is the next argument
            continue;
        }
        for (size_t k = 1; k < a.size(); ++k) {
            const char c = a[k];
            if (std::strchr(kShortWithValue, c)) {
                apply(c == 'j' ? 'j' : c == 'f' ? 'f' : 0);
                if (k + 1 == a.size()) ++i; // "-n NAME": the value is the next argument
                break;                      // "-nNAME": the rest is the value
            }
            if (std::strchr(kShortFlags, c)) apply(c == '1' ? '1' : c == 'l' ? 'l' : 0);
        }
    }
    return rule;
}

int BackupToolMain(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (!args.empty() && args[0] == "backup") args.erase(args.begin());
    if (args.empty()) return Usage();
    if (args[0] == "--help" || args[0] == "help") {
        std::cout << kUsage;
        return 0;
    }
    Options o;
    o.command = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) throw Exception("missing value after " + a);
            v = args[++i];
        };
        if (a == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (a == "--key")
            value(o.key);
        else if (a == "--key-file")
            value(o.keyFile);
        else if (a == "--password")
            value(o.password);
        else if (a == "--dbname" || a == "-d")
            value(o.dbname);
        else if (a == "--jobs" || a == "-j") {
            std::string v;
            value(v);
            char* end = nullptr;
            long n = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end != '\0' || n < 1 || n > 64) {
                std::cerr << "ostrolen-tool backup: --jobs takes a number from 1 to 64\n";
                return Usage();
            }
            o.jobs = static_cast<int>(n);
        } else if (a == "--") {
            o.restoreArgs.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            std::cerr << "ostrolen-tool backup: unknown option " << a << "\n";
            return Usage();
        } else if (o.file.empty())
            o.file = a;
        else
            return Usage();
    }
    if (o.file.empty()) return Usage();
    if (o.keyFile.empty()) o.keyFile = BackupKeyFileSetting();
    try {
        // A FIFO or a device would block the tool or feed it without end: only regular
        // files (and directories, taken as base backups) are read.
        struct stat st {};
        if (::stat(o.file.c_str(), &st) != 0)
            throw Exception("Nelze otevřít zálohu " + o.file + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            throw Exception("Záloha " + o.file +
                            " není obyčejný soubor (FIFO, socket ani zařízení se nečtou)");
        if (o.command == "inspect") return Inspect(o, false);
        if (o.command == "verify") return Inspect(o, true);
        if (o.command == "restore") return Restore(o);
    } catch (const std::exception& e) {
        std::cerr << "ostrolen-tool backup: " << e.what() << "\n";
        return 1;
    }
    return Usage();
}

} // namespace ostrolen
