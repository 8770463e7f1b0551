// ostrolen-tool backup: look into, check and restore the backups the agent writes.
//
//   backup inspect FILE|DIR [--key KEY]          layers, zip entries and their header lines
//   backup verify  FILE|DIR [--key KEY]          also checks every entry with pg_restore
//   backup restore FILE --dbname DB [--jobs N] [--key KEY] [-- PG_RESTORE_ARGS...]
//
// A logical backup is peeled layer by layer: the AES-256-CBC layer of the agent, then (with
// --key) the RC4 layer of the dump job, then the zip archive (password "wublantrik" unless
// --password says otherwise), then each entry's header. Every layer goes to a private
// temporary file; nothing is held in memory whole. A directory is taken as a base backup.
#include "backup/BackupTool.hpp"

#include "backup/BackupFile.hpp"
#include "backup/OVDump.hpp"
#include "backup/ZipArchive.hpp"
#include "crypto/CryptLib.hpp"
#include "crypto/Rc4.hpp"
#include "platform/Exception.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/TempFile.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <exception>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ostrolen {

namespace {

struct Options {
    std::string command;
    std::string file;
    std::string key;
    std::string password = kBackupZipPassword;
    std::string dbname;
    int jobs = 1; // pg_restore -j for the entries that allow it
    std::vector<std::string> restoreArgs;
};

int Usage() {
    std::cerr << "usage: ostrolen-tool backup inspect FILE|DIR [--key KEY] [--password PW]\n"
                 "       ostrolen-tool backup verify FILE|DIR [--key KEY] [--password PW]\n"
                 "       ostrolen-tool backup restore FILE --dbname DB [--jobs N] [--key KEY] [--password PW]"
                 " [-- PG_RESTORE_ARGS...]\n";
    return 2;
}

// A failure to read or write a file (a full temporary directory, a damaged disk), reported as
// what it is rather than as a file that is not a backup.
[[noreturn]] void IoError(const std::string& what) {
    throw Exception("I/O error: " + what);
}

std::string FirstBytes(const std::string& path, size_t n) {
    std::string s(n, '\0');
    // Never blocks on a FIFO; only a regular file is read.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) IoError("cannot open " + path + ": " + std::strerror(errno));
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) throw Exception("not a regular file: " + path);
    ssize_t r;
    while ((r = ::read(fd.Get(), s.data(), n)) < 0 && errno == EINTR) {
    }
    if (r < 0) IoError("cannot read " + path + ": " + std::strerror(errno));
    s.resize(static_cast<size_t>(r));
    return s;
}

void Rc4File(const std::string& in, const std::string& out, const std::string& key) {
    TRc4Stream rc4;
    rc4.Prepare(key);
    UniqueFd fi(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fi) IoError("cannot open " + in + ": " + std::strerror(errno));
    UniqueFd fo(::open(out.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fo) IoError("cannot open " + out + ": " + std::strerror(errno));
    std::vector<unsigned char> buf(1 << 20);
    for (;;) {
        ssize_t n = ReadFull(fi.Get(), buf.data(), buf.size());
        if (n < 0) IoError("cannot decrypt " + in + ": " + std::strerror(errno));
        if (n == 0) break;
        rc4.Encrypt(buf.data(), static_cast<size_t>(n), false);
        if (!WriteAll(fo.Get(), buf.data(), static_cast<size_t>(n)))
            IoError("cannot decrypt " + in + ": " + std::strerror(errno));
    }
    if (fo.Close() != 0) IoError("cannot decrypt " + in + ": " + std::strerror(errno));
}

// The layers peeled off a backup file; the temporaries go with it.
struct Peeled {
    std::vector<std::string> layers;
    std::string path; // the innermost file
    TBackupContent content = TBackupContent::Unknown;
    std::vector<TempFile> temps;
};

Peeled Peel(const Options& o) {
    Peeled p;
    p.path = o.file;
    p.content = DetectContent(FirstBytes(p.path, 8));
    if (p.content == TBackupContent::Unknown) {
        TempFile t{""};
        try {
            DecryptBackupFile(p.path, t.Path());
            p.layers.push_back("AES-256-CBC");
            p.path = t.Path();
            p.temps.push_back(std::move(t));
            p.content = DetectContent(FirstBytes(p.path, 8));
        } catch (const ECryptException&) {
            // not the agent's AES layer (or damaged): maybe RC4 only
        } catch (const std::exception& e) {
            IoError(e.what());
        }
    }
    if (p.content == TBackupContent::Unknown && !o.key.empty()) {
        TempFile t{""};
        Rc4File(p.path, t.Path(), o.key);
        p.layers.push_back("RC4");
        p.path = t.Path();
        p.temps.push_back(std::move(t));
        p.content = DetectContent(FirstBytes(p.path, 8));
    }
    if (p.content == TBackupContent::Unknown)
        throw Exception("not a backup of this agent (wrong key, or the file is damaged): " + o.file);
    return p;
}

// One batch file: its header and its pg_dump data.
struct Entry {
    std::string name;
    std::vector<std::string> header;
    uint64_t size = 0;
};

// Streams an entry (or a plain file) into a temporary file without its header.
class EntrySink {
public:
    explicit EntrySink(std::string out)
        : out_(std::move(out)), fd_(::open(out_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC)) {
        if (!fd_) IoError("cannot open " + out_ + ": " + std::strerror(errno));
    }
    void operator()(const char* p, size_t n) {
        if (decided_) return Write(p, n);
        start_.append(p, n);
        if (start_.size() < 4100 && !(start_.size() >= 4 && start_.rfind("--\r\n", 0) != 0)) return;
        Decide();
    }
    void Finish() {
        if (!decided_) Decide();
        if (fd_.Close() != 0) IoError("cannot write " + out_ + ": " + std::strerror(errno));
    }
    const std::string& Header() const { return header_; }

private:
    void Decide() {
        decided_ = true;
        long h = HeaderLength(start_);
        if (h < 0) throw Exception("the backup header does not end within 4096 bytes");
        header_ = start_.substr(0, static_cast<size_t>(h));
        Write(start_.data() + h, start_.size() - static_cast<size_t>(h));
        start_.clear();
    }
    void Write(const char* p, size_t n) {
        if (!WriteAll(fd_.Get(), p, n)) IoError("cannot write " + out_ + ": " + std::strerror(errno));
    }
    std::string out_;
    UniqueFd fd_;
    bool decided_ = false;
    std::string start_, header_;
};

// Runs pg_restore (the version the toolkit locates) on a dump file.
bool PgRestore(const std::string& params, std::string* errors) {
    TOVCommand cmd;
    cmd.SetCommand("pg_restore");
    cmd.SetCommandLineParams(params);
    cmd.OnLogWrite = [](TPGBinBase&, const std::string&) {};
    cmd.OnError = [&](TPGBinBase&, const std::string& m) {
        if (errors) *errors += m;
    };
    return cmd.Execute();
}

// The start of an entry, as far as its header can reach; reading stops there.
struct HeaderProbe {
    struct Enough {};
    std::string start;
    void operator()(const char* d, size_t n) {
        start.append(d, n);
        if (start.size() >= 4100 || (start.size() >= 4 && start.rfind("--\r\n", 0) != 0)) throw Enough{};
    }
    std::vector<std::string> Lines() const {
        long h = HeaderLength(start.substr(0, std::min<size_t>(start.size(), 4100)));
        if (h < 0) throw Exception("the backup header does not end within 4096 bytes");
        return HeaderLines(start.substr(0, static_cast<size_t>(h)));
    }
};

// Calls f(entry, headerLines) for every batch file of a peeled backup, reading no more than
// the start of each: nothing is unpacked to disk.
template <class F> void ForEachHeader(const Peeled& p, const Options& o, F&& f) {
    Entry en;
    if (p.content == TBackupContent::Zip) {
        TZipReader zip(p.path, o.password);
        for (const auto& e : zip.Entries()) {
            HeaderProbe probe;
            try {
                zip.ReadEntry(e.Index, [&](const char* d, size_t n) { probe(d, n); });
            } catch (const HeaderProbe::Enough&) {
            }
            en.name = e.Name;
            en.size = e.Size;
            en.header = probe.Lines();
            f(en);
        }
        return;
    }
    HeaderProbe probe;
    probe.start = FirstBytes(p.path, 4100);
    struct stat st {};
    if (::stat(p.path.c_str(), &st) != 0) IoError("cannot read " + p.path + ": " + std::strerror(errno));
    en.name = o.file;
    en.size = static_cast<uint64_t>(st.st_size);
    en.header = probe.Lines();
    f(en);
}

// Calls f(entry, dataFile) for every batch file of a peeled backup.
template <class F> void ForEachEntry(const Peeled& p, const Options& o, F&& f) {
    if (p.content == TBackupContent::Zip) {
        TZipReader zip(p.path, o.password);
        for (const auto& e : zip.Entries()) {
            TempFile data{""};
            Entry en;
            en.name = e.Name;
            en.size = e.Size;
            EntrySink sink(data.Path());
            zip.ReadEntry(e.Index, [&](const char* d, size_t n) { sink(d, n); });
            sink.Finish();
            en.header = HeaderLines(sink.Header());
            f(en, data.Path());
        }
        return;
    }
    TempFile data{""};
    EntrySink sink(data.Path());
    UniqueFd fd(::open(p.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) IoError("cannot open " + p.path + ": " + std::strerror(errno));
    std::vector<char> buf(1 << 20);
    uint64_t total = 0;
    for (;;) {
        ssize_t n = ReadFull(fd.Get(), buf.data(), buf.size());
        if (n < 0) IoError("cannot read " + p.path + ": " + std::strerror(errno));
        if (n == 0) break;
        total += static_cast<uint64_t>(n);
        sink(buf.data(), static_cast<size_t>(n));
    }
    fd.Reset();
    sink.Finish();
    Entry en;
    en.name = o.file;
    en.size = total;
    en.header = HeaderLines(sink.Header());
    f(en, data.Path());
}

void PrintEntry(const Entry& e, size_t no) {
    std::cout << "entry " << no << ": " << e.name << " (" << e.size << " bytes)\n";
    if (e.header.empty()) std::cout << "  (no header)\n";
    for (const auto& l : e.header)
        std::cout << "  " << l << "\n";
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
int BaseBackup(const Options& o, bool verify) {
    auto names = ListDirectory(o.file);
    std::cout << "base backup: " << o.file << "\n";
    bool ok = true;
    bool hasBase = false, hasManifest = false;
    for (const auto& n : names) {
        struct stat st {};
        ::stat((o.file + "/" + n).c_str(), &st);
        std::cout << "  " << n << " (" << st.st_size << " bytes)";
        if (n == "backup_manifest") hasManifest = true;
        if (n == "base.tar.gz" || n == "base.tar") hasBase = true;
        if (verify && (n.size() > 7 && n.substr(n.size() - 7) == ".tar.gz")) {
            ProcessRun run;
            run.argv = {"tar", "-tzf", o.file + "/" + n};
            run.onStdout = [](std::string_view) {};
            std::string err;
            run.onStderr = [&](std::string_view s) { err.append(s); };
            bool good = RunProcess(run).Success();
            std::cout << (good ? "  ok" : "  DAMAGED: " + err);
            ok = ok && good;
        }
        std::cout << "\n";
    }
    if (verify) {
        if (!hasBase) std::cout << "FAULT: no base.tar.gz\n";
        if (!hasManifest) std::cout << "FAULT: no backup_manifest\n";
        ok = ok && hasBase && hasManifest;
        std::cout << (ok ? "verified: the base backup is complete\n" : "VERIFY FAILED\n");
    }
    return ok ? 0 : 1;
}

int Inspect(const Options& o, bool verify) {
    if (IsDirectory(o.file)) return BaseBackup(o, verify);
    Peeled p = Peel(o);
    std::cout << "file: " << o.file << "\n";
    for (const auto& l : p.layers)
        std::cout << "layer: " << l << "\n";
    if (p.content == TBackupContent::Zip) {
        TZipReader zip(p.path, o.password);
        auto entries = zip.Entries();
        std::cout << "zip archive: " << entries.size() << " entries";
        if (!entries.empty())
            std::cout << (entries[0].EncryptionMethod == 1 ? ", PKWARE password" : ", no password")
                      << (entries[0].CompressionMethod == 0 ? ", stored"
                          : entries[0].CompressionMethod == 8
                              ? (entries[0].CompressedSize >= entries[0].Size ? ", deflate (stored blocks)"
                                                                              : ", deflate")
                              : ", compressed");
        std::cout << "\n";
    }
    bool ok = true;
    size_t no = 0;
    size_t batchesListed = 0;
    auto show = [&](const Entry& e) {
        PrintEntry(e, ++no);
        size_t listed = 0;
        for (const auto& l : e.header)
            if (l.rfind("-- BackupSource ", 0) == 0 && l.rfind("-- BackupSource = ", 0) != 0) ++listed;
        batchesListed = std::max(batchesListed, listed);
    };
    if (!verify) {
        ForEachHeader(p, o, show);
        return 0;
    }
    ForEachEntry(p, o, [&](const Entry& e, const std::string& data) {
        show(e);
        std::string errors;
        std::string q = QuoteArgument(data);
        // The table of contents, then every data block read and decompressed.
        bool good = PgRestore("--list " + q, &errors) && PgRestore("-f /dev/null " + q, &errors);
        if (!e.header.empty() && (e.header.size() < 2 || e.header[1].rfind("-- BackupType = ", 0) != 0)) {
            good = false;
            errors += "damaged header\n";
        }
        std::cout << (good ? "  pg_restore: ok\n" : "  pg_restore: FAULT\n" + errors);
        ok = ok && good;
    });
    if (verify) {
        if (no == 0) {
            std::cout << "FAULT: no entries\n";
            ok = false;
        }
        if (batchesListed > 0 && batchesListed != no) {
            std::cout << "FAULT: the headers list " << batchesListed << " batches, the archive holds " << no
                      << "\n";
            ok = false;
        }
        std::cout << (ok ? "verified: every entry restores\n" : "VERIFY FAILED\n");
    }
    return ok ? 0 : 1;
}

// Whether pg_restore may restore the entry with parallel jobs: an archive of the custom
// format in a file (a seekable one, as the unpacked entry is), and no arguments of the user
// that exclude jobs (one transaction) or choose them already.
bool AllowsJobs(const std::string& data, const std::vector<std::string>& args) {
    if (FirstBytes(data, 5) != "PGDMP") return false;
    for (const auto& a : args)
        if (a == "-1" || a == "--single-transaction" || a.rfind("-j", 0) == 0 || a.rfind("--jobs", 0) == 0 ||
            a == "-l" || a == "--list" || a == "-f" || a.rfind("--file", 0) == 0)
            return false;
    return true;
}

// ForEachEntry with the unpacking of the next entry overlapping f's work on the current one
// (a restore): at most one entry waits unpacked on disk. An entry that cannot be unpacked
// raises after the entries before it have been handled.
template <class F> void ForEachEntryAhead(const Peeled& p, const Options& o, F&& f) {
    if (p.content != TBackupContent::Zip) return ForEachEntry(p, o, f);
    struct Unpacked {
        Entry en;
        TempFile data;
        std::exception_ptr failure;
        bool ready = false;
    };
    TZipReader zip(p.path, o.password);
    const auto entries = zip.Entries();
    std::vector<Unpacked> out(entries.size());
    std::mutex m;
    std::condition_variable cv;
    size_t consumed = 0;
    bool stop = false;
    std::thread unpacker([&] {
        for (size_t i = 0; i < entries.size(); ++i) {
            {
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return stop || i <= consumed + 1; });
                if (stop) return;
            }
            Unpacked u;
            try {
                u.data = TempFile{""};
                u.en.name = entries[i].Name;
                u.en.size = entries[i].Size;
                EntrySink sink(u.data.Path());
                zip.ReadEntry(entries[i].Index, [&](const char* d, size_t n) { sink(d, n); });
                sink.Finish();
                u.en.header = HeaderLines(sink.Header());
            } catch (...) {
                u.failure = std::current_exception();
            }
            const bool failed = u.failure != nullptr;
            {
                std::lock_guard lock(m);
                out[i] = std::move(u);
                out[i].ready = true;
            }
            cv.notify_all();
            if (failed) return;
        }
    });
    ScopeExit join([&] {
        {
            std::lock_guard lock(m);
            stop = true;
        }
        cv.notify_all();
        unpacker.join();
    });
    for (size_t i = 0; i < out.size(); ++i) {
        {
            std::unique_lock lock(m);
            cv.wait(lock, [&] { return out[i].ready; });
        }
        if (out[i].failure) std::rethrow_exception(out[i].failure);
        f(out[i].en, out[i].data.Path());
        out[i].data.Remove();
        {
            std::lock_guard lock(m);
            consumed = i + 1;
        }
        cv.notify_all();
    }
}

int Restore(const Options& o) {
    if (o.dbname.empty()) return Usage();
    Peeled p = Peel(o);
    bool ok = true;
    size_t no = 0;
    ForEachEntryAhead(p, o, [&](const Entry& e, const std::string& data) {
        ++no;
        std::string params = "--exit-on-error -d " + QuoteArgument(o.dbname);
        if (o.jobs > 1 && AllowsJobs(data, o.restoreArgs)) params += " -j " + std::to_string(o.jobs);
        for (const auto& a : o.restoreArgs)
            params += " " + QuoteArgument(a);
        params += " " + QuoteArgument(data);
        std::string errors;
        bool good = PgRestore(params, &errors);
        std::cout << "entry " << no << " (" << e.name << "): " << (good ? "restored" : "FAILED") << "\n";
        if (!good) std::cerr << errors;
        ok = ok && good;
    });
    return ok && no > 0 ? 0 : 1;
}

} // namespace

int BackupToolMain(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (!args.empty() && args[0] == "backup") args.erase(args.begin());
    if (args.empty()) return Usage();
    Options o;
    o.command = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& v) {
            if (i + 1 >= args.size()) throw Exception("missing value after " + a);
            v = args[++i];
        };
        if (a == "--key")
            value(o.key);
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
    try {
        // A FIFO or a device would block the tool or feed it without end: only regular
        // files (and directories, taken as base backups) are read.
        struct stat st {};
        if (::stat(o.file.c_str(), &st) != 0) IoError("cannot open " + o.file + ": " + std::strerror(errno));
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            throw Exception("not a regular file (a FIFO, socket or device is refused): " + o.file);
        if (o.command == "inspect") return Inspect(o, false);
        if (o.command == "verify") return Inspect(o, true);
        if (o.command == "restore") return Restore(o);
    } catch (const std::exception& e) {
        std::cerr << "ostrolen-tool backup: " << e.what() << "\n";
        return 1;
    }
    return Usage();
}

bool VerifyBackup(const std::string& aPath, std::string& aFaults) {
    Options o;
    o.command = "verify";
    o.file = aPath;
    // The report that `backup verify` prints is kept here; only its faults are passed on.
    std::ostringstream report;
    std::streambuf* const console = std::cout.rdbuf(report.rdbuf());
    ScopeExit restore([&] { std::cout.rdbuf(console); });
    try {
        if (Inspect(o, true) == 0) return true;
    } catch (const std::exception& e) {
        aFaults = e.what();
        return false;
    }
    std::istringstream lines(report.str());
    bool fault = false;
    for (std::string l; std::getline(lines, l);) {
        fault = fault || l.find("FAULT") != std::string::npos || l.find("DAMAGED") != std::string::npos;
        if (!fault || l == "VERIFY FAILED" || l.empty()) continue;
        aFaults += (aFaults.empty() ? "" : "; ") + l.substr(l.find_first_not_of(' '));
    }
    if (aFaults.empty()) aFaults = "VERIFY FAILED";
    return false;
}

} // namespace ostrolen
