// The dump job's packed target: the batches dump side by side (OSTROLEN_DUMP_JOBS), each
// pg_dump's output deflated and encrypted into its entry as it arrives; entries that run ahead
// wait in spool files for their turn; the synced ".part" file then replaces the target.
#include "backup/OVDump.hpp"

#include "backup/BackupFile.hpp"
#include "backup/BackupPacker.hpp"
#include "backup/Generations.hpp"
#include "backup/OVDumpHelpers.hpp"
#include "backup/Replacement.hpp"
#include "platform/Exception.hpp"
#include "platform/Paths.hpp"
#include "platform/ScopeExit.hpp"
#include "platform/Settings.hpp"
#include "platform/TempFile.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <openssl/rand.h>
#include <optional>
#include <string_view>
#include <thread>
#include <unistd.h>

namespace ostrolen {

using namespace ovdump;

// ---- TOVDump: the packed target ------------------------------------------------------------

int32_t TOVDump::JobsFromEnvironment() {
    const auto setting = settings::Lookup("OSTROLEN_DUMP_JOBS");
    if (!setting) return 1;
    const char* v = setting->c_str();
    char* end = nullptr;
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 1) return 1;
    if (errno == ERANGE || n > kMaxDumpJobs) return kMaxDumpJobs;
    return static_cast<int32_t>(n);
}

int32_t TOVDump::Jobs() const {
    if (FJobs > 0) return std::min(FJobs, kMaxDumpJobs);
    return JobsFromEnvironment();
}

bool TOVDump::UsesPackedTarget() {
    return !FPackedTarget.empty() && FZip && FFormat != dfDirectory && !FAll && FEncryptionKey.empty() &&
           !FTest;
}

void TOVDump::CommitPackedTarget() {
    if (FPart.Empty()) {
        // A job the one-pass writer does not take (see UsesPackedTarget) wrote its archive to
        // FileName: that is encrypted into the target, beside it and renamed, as before.
        WriteEncryptedBackup(FFileName, FPackedTarget, BackupKeyFileSetting());
        return;
    }
    try {
        // The new file is checked before anything moves; the earlier generations move on only
        // once the name is known to still be the file written, just before the rename.
        VerifyBeforeReplacing(FPart.Path());
        CommitPart(FPartFd.Get(), FPart.Path(), FPackedTarget,
                   [&] { RotateGenerations(FPackedTarget, BackupKeepSetting()); });
    } catch (...) {
        FPartFd.Reset();
        FPart.Remove();
        throw;
    }
    FPartFd.Reset();
    FPart.Release();
}

namespace {

// The name of an entry: eight hexadecimal digits and ".tmp", as the batch files were named.
std::string EntryName(std::vector<std::string>& aTaken) {
    for (;;) {
        unsigned char b[4];
        if (RAND_bytes(b, sizeof b) != 1)
            throw Exception("Nelze získat náhodná data pro název položky archivu");
        char n[13];
        std::snprintf(n, sizeof n, "%02X%02X%02X%02X.tmp", b[0], b[1], b[2], b[3]);
        if (std::find(aTaken.begin(), aTaken.end(), n) == aTaken.end()) {
            aTaken.emplace_back(n);
            return n;
        }
    }
}

// Where the entries of a packed job go, in batch order. The entry whose turn it is streams into
// the archive; an entry of a batch that dumps ahead of it waits, deflated and encrypted, in a
// private spool file (written and read back through the descriptor of its exclusive create)
// until its turn comes. The archive is opened at its first byte.
class TEntryTurns {
public:
    TEntryTurns(size_t aCount, std::function<TBackupPacker&()> aOpen)
        : FSpools(aCount), FOpen(std::move(aOpen)) {}

    void Write(size_t k, const unsigned char* p, size_t n) {
        std::lock_guard lock(FMutex);
        if (k == FTurn) {
            TBackupPacker& packer = FOpen();
            if (!FStarted) {
                FOffset = packer.Offset();
                FStarted = true;
            }
            packer.Append(p, n);
            return;
        }
        TSpool& s = FSpools.at(k);
        if (!s.fd) s.file = TempFile("", ".tmp", s.fd);
        if (!WriteAll(s.fd.Get(), p, n)) RaiseOsError("Chyba zápisu souboru", s.file.Path());
        s.size += n;
        FSpooled += n;
        FPeakSpooled = std::max(FPeakSpooled, FSpooled);
    }

    // Entry k (the one whose turn it is) is complete: into the central directory with it, and
    // the next entry's turn begins with what it has spooled so far.
    void Complete(size_t k, TZipEntryRecord aRecord) {
        std::lock_guard lock(FMutex);
        if (k != FTurn) throw Exception("Položky archivu mimo pořadí");
        TBackupPacker& packer = FOpen();
        packer.Record(std::move(aRecord), FOffset);
        ++FTurn;
        FStarted = false;
        if (FTurn >= FSpools.size() || !FSpools[FTurn].fd) return;
        TSpool& s = FSpools[FTurn];
        FOffset = packer.Offset();
        FStarted = true;
        std::vector<unsigned char> buf(1 << 20);
        for (uint64_t at = 0; at < s.size;) {
            ssize_t r = ::pread(s.fd.Get(), buf.data(),
                                static_cast<size_t>(std::min<uint64_t>(buf.size(), s.size - at)),
                                static_cast<off_t>(at));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) RaiseOsError("Chyba čtení souboru", s.file.Path());
            packer.Append(buf.data(), static_cast<size_t>(r));
            at += static_cast<uint64_t>(r);
        }
        FSpooled -= s.size;
        s.fd.Reset();
        s.file.Remove();
    }

    uint64_t PeakSpooled() {
        std::lock_guard lock(FMutex);
        return FPeakSpooled;
    }

private:
    struct TSpool {
        TempFile file;
        UniqueFd fd;
        uint64_t size = 0;
    };
    std::mutex FMutex;
    size_t FTurn = 0;
    bool FStarted = false;
    uint64_t FOffset = 0;
    uint64_t FSpooled = 0, FPeakSpooled = 0;
    std::vector<TSpool> FSpools;
    std::function<TBackupPacker&()> FOpen;
};

// One batch of a packed job, from its pg_dump run to its entry in the archive.
struct TBatchRun {
    enum class TState { Waiting, Running, Done, Failed, Stopped };
    std::string Command;
    std::string Name;   // of its entry
    std::string Header; // in front of its dump
    TState State = TState::Waiting;
    ProcessResult Run;
    std::string Errors;  // the tool's error output not yet passed on
    std::string Failure; // an error raised while running it
    TZipEntryRecord Entry;
};

// Raised in a batch's output callbacks once another batch failed: the runner then stops the
// tool's process group at once.
struct TBatchStopped {};

// Signals that stop the agent go to the thread that packs, never to a dump thread: the
// handler then runs while the packing thread holds no lock.
void BlockStopSignals() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    sigaddset(&s, SIGHUP);
    ::pthread_sigmask(SIG_BLOCK, &s, nullptr);
}

} // namespace

bool TOVDump::ExecutePacked() {
    using Clock = std::chrono::steady_clock;
    auto since = [](Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); };
    FProfile = {};
    FPartFd.Reset();
    std::vector<TBatchRun> runs;
    std::mutex m; // guards the batch states, the counters and the callbacks
    std::condition_variable cv;
    size_t next = 0; // the next batch to start
    std::atomic<bool> stop{false};
    struct sigaction oldPipe {};
    ::sigaction(SIGPIPE, nullptr, &oldPipe);
    // Concurrent runs each set and restore SIGPIPE's handling: the one from before stays.
    ScopeExit restorePipe([&] { ::sigaction(SIGPIPE, &oldPipe, nullptr); });
    bool result = false;
    try {
        size_t cntSchemas = 0;
        const size_t cntFiles = PlanBatches(cntSchemas);
        // A header that cannot be written fails the job before anything is dumped.
        CheckHeader();
        const std::string header = GetBackupType() != ovbtCustom ? HeaderTooLongCheck(GetHeader()) : "";
        const TBackupKeys keys = NewBackupKeys(BackupKeyFileSetting());
        const std::string password = keys.SiteKey && !FPassword.empty() ? keys.ZipPassword : FPassword;
        const std::string extraHeader =
            GetBackupType() != ovbtCustom && !FExtraBatch.empty() ? HeaderTooLongCheck(GetExtraHeader()) : "";
        const size_t count = std::max<size_t>(cntFiles, 1);
        runs.resize(count);
        std::vector<std::string> names;
        for (size_t k = 0; k < count; ++k) {
            PrepareBatch(k);
            runs[k].Header = IsExtraBatch() ? extraHeader : header;
            // pg_dump writes its archive uncompressed to standard output: the entry's deflate
            // is faster and smaller than pg_dump's own compression, and nothing goes to disk.
            runs[k].Command = GetCommandLine() + " -Z 0";
            runs[k].Name = EntryName(names);
        }
        const std::string workDir = FBinPath.empty() ? paths::ProgramDir() : DirectoryPart(FBinPath);
        const size_t jobs = std::min(count, static_cast<size_t>(Jobs()));

        std::unique_ptr<TBackupPacker> packer;
        TEntryTurns turns(count, [&]() -> TBackupPacker& {
            if (!packer) {
                // Created once there is something to write: a job that fails before its first
                // byte leaves nothing beside the target.
                const std::string dir = DirectoryPart(FPackedTarget);
                FPart = TempFile(dir.empty() ? "./" : dir, ".part", FPartFd);
                // After a SIGKILL of the agent, the next run removes it.
                RecordForNextRun(FPart.Path());
                packer = std::make_unique<TBackupPacker>(FPartFd.Get(), FPart.Path(), password, keys.Aes,
                                                         keys.Prefix);
            }
            return *packer;
        });

        auto runBatch = [&](size_t k) {
            TBatchRun& b = runs[k];
            if (FLogCommand) {
                std::lock_guard lock(m);
                DoOnLogWrite("Command: " + b.Command + "\r\n");
            }
            TErrorOutput errors([&](const std::string& text) {
                std::lock_guard lock(m);
                DoOnLogWrite(text);
            });
            std::optional<TZipEntryWriter> entry;
            uint64_t dumped = 0;
            auto onOut = [&](std::string_view data) {
                if (stop) throw TBatchStopped{};
                if (!entry)
                    entry.emplace(b.Name, b.Header, password, ::time(nullptr),
                                  [&turns, k](const unsigned char* p, size_t n) { turns.Write(k, p, n); });
                entry->Write(data.data(), data.size());
                dumped += data.size();
            };
            auto onErr = [&](std::string_view text) {
                if (stop) throw TBatchStopped{};
                errors.Add(text);
            };
            const auto started = Clock::now();
            ProcessResult run = RunCommandLine(b.Command, workDir, true, onOut, onErr, false);
            const bool ok = run.Success() && entry && dumped > 0;
            TZipEntryRecord record;
            if (ok) record = entry->Finish();
            std::lock_guard lock(m);
            FProfile.Dump += since(started);
            FProfile.Dumped += dumped;
            b.Run = run;
            b.Errors = std::move(errors.Text());
            b.Entry = std::move(record);
            // A batch that failed after another one had already failed was stopped for it.
            b.State = ok     ? TBatchRun::TState::Done
                      : stop ? TBatchRun::TState::Stopped
                             : TBatchRun::TState::Failed;
            if (!ok) stop = true;
        };
        auto worker = [&] {
            BlockStopSignals();
            for (;;) {
                size_t k;
                {
                    std::unique_lock lock(m);
                    if (stop || next >= count) return;
                    k = next++;
                    runs[k].State = TBatchRun::TState::Running;
                }
                try {
                    runBatch(k);
                } catch (const TBatchStopped&) {
                    std::lock_guard lock(m);
                    runs[k].State = TBatchRun::TState::Stopped;
                } catch (const std::exception& e) {
                    std::lock_guard lock(m);
                    runs[k].Failure = e.what();
                    runs[k].State = TBatchRun::TState::Failed;
                    stop = true;
                }
                cv.notify_all();
            }
        };
        // A batch that fails stops the running ones at once, also a pg_dump that is silent
        // (waiting for a lock or for a server that does not answer).
        FStopRequested = [&stop] { return stop.load(); };
        ScopeExit noStop([this] { FStopRequested = nullptr; });
        std::vector<std::thread> workers;
        // The dump threads end before anything they use goes, on every path.
        auto stopWorkers = [&] {
            stop = true;
            cv.notify_all();
            for (auto& w : workers)
                if (w.joinable()) w.join();
        };
        ScopeExit joinWorkers(stopWorkers);
        for (size_t j = 0; j < jobs; ++j)
            workers.emplace_back(worker);

        bool failed = false;
        for (size_t k = 0; k < count && !failed; ++k) {
            {
                const auto waiting = Clock::now();
                std::unique_lock lock(m);
                cv.wait(lock, [&] {
                    return stop || runs[k].State == TBatchRun::TState::Done ||
                           runs[k].State == TBatchRun::TState::Failed;
                });
                FProfile.Wait += since(waiting);
                failed = runs[k].State != TBatchRun::TState::Done;
                if (failed) break;
                DoAfterDump();
            }
            const auto packStart = Clock::now();
            turns.Complete(k, runs[k].Entry);
            FLastRun = runs[k].Run;
            FProfile.Pack += since(packStart);
        }
        if (!failed) {
            stopWorkers();
            const auto finish = Clock::now();
            packer->Finish();
            FProfile.Bytes = packer->Written();
            FProfile.Pack += since(finish);
            const auto sync = Clock::now();
            if (::fsync(FPartFd.Get()) != 0) RaiseOsError("Chyba zápisu souboru", FPart.Path());
            FProfile.Sync = since(sync);
            PrepareBatch(count - 1);
            result = true;
        } else {
            stopWorkers();
            // The first batch in order that failed is the one reported.
            for (size_t k = 0; k < count; ++k) {
                TBatchRun& b = runs[k];
                if (b.State != TBatchRun::TState::Failed) continue;
                PrepareBatch(k); // its options are what the task shows with the failure
                FLastRun = b.Run;
                if (!b.Failure.empty())
                    DoOnError(b.Failure);
                else if (!b.Errors.empty())
                    DoOnError(b.Errors);
                break;
            }
        }
        FProfile.Spooled = turns.PeakSpooled();
    } catch (const std::exception& e) {
        stop = true;
        std::lock_guard lock(m);
        DoOnError(e.what());
        result = false;
    }
    if (!result) {
        FPartFd.Reset();
        FPart.Remove();
    }
    return result;
}

} // namespace ostrolen
