#pragma once
// Temporary files that never outlive their use: created with mode 0600 in the run's private
// directory ($TMPDIR or /tmp, then ostrolen-<pid>-XXXXXX, mode 0700) with a name of
// hexadecimal digits and ".tmp", kept in a process-wide registry, and removed by their owner
// on every path. Nobody else can plant a link or a FIFO inside the private directory, so a
// name in it is safe to reopen. When the process is stopped with SIGTERM, SIGINT or SIGHUP,
// the handler stops the process group of the running tool and waits for it, removes every
// registered file and directory and the run directory, restores the previous handling of the
// signal and raises it again. A run that was killed outright (SIGKILL) leaves its directory;
// the next run that needs one removes it, once the flock the dead run held on its "lock" file
// can be taken, together with the staging directories the dead run recorded there.
#include "platform/UniqueFd.hpp"

#include <string>

namespace ostrolen {

// $TMPDIR when set and not empty, else /tmp; with a trailing '/'.
std::string TempDirectory();

// The run's private directory (created on first use, with a trailing '/'). Creating it first
// removes the directories of runs that are gone. Raises ostrolen::Exception.
std::string RunDirectory();
// Removes the run directories under TempDirectory() whose run is gone, and the staging
// directories they list. Entries that are not directories of this user are left alone.
void RemoveStaleRunDirectories();

// Creates a new empty file (mode 0600, exclusive) in `dir` (RunDirectory() when empty) named
// with eight hexadecimal digits and ".tmp", registers it and returns its full path.
// `suffix` replaces ".tmp" when given. Raises ostrolen::Exception with the system error.
std::string CreateTempFile(const std::string& dir = "", const std::string& suffix = ".tmp");
// The same, keeping the descriptor of the exclusive create (read and write) in aFd: a file
// that others could replace by name (one beside a backup target) is written only through it.
std::string CreateTempFile(const std::string& dir, const std::string& suffix, UniqueFd& aFd);

// Adds an existing path to the registry (removed on a signal). With aCompanions, files in the
// same directory whose names start with the file's name and a full stop go too (the work files
// a library writes beside its output, such as the zip writer's "NAME.XXXXXX").
void RegisterTempFile(const std::string& path, bool aCompanions = false);
// When path is registered, its companions (see above) go with it on a signal.
void MarkTempFileCompanions(const std::string& path);
// Registers a directory that the run fills outside the run directory (a base backup staging
// directory): removed with its contents on a signal, and recorded in the run directory so that
// the next run removes it when this one is killed.
void RegisterTempDirectory(const std::string& path);
// Records a path the run writes outside the run directory (a staging directory, or an
// encrypted backup's XXXXXXXX.part beside its target) in the run directory, so that the next
// run removes it when this one is killed. Only those two shapes of name are ever removed.
void RecordForNextRun(const std::string& path);
// Deletes such a directory with its contents and removes it from the registry.
void RemoveTempDirectory(const std::string& path);
// Removes a path from the registry without deleting the file.
void UnregisterTempFile(const std::string& path);
// Deletes the file (when present) and removes it from the registry.
void RemoveTempFile(const std::string& path);
// Number of registered paths (for checks after a run).
size_t RegisteredTempFileCount();

// Owner of one temporary file: deletes it when destroyed unless released.
class TempFile {
public:
    TempFile() = default;
    explicit TempFile(const std::string& dir, const std::string& suffix = ".tmp")
        : path_(CreateTempFile(dir, suffix)) {}
    // A new file whose descriptor of the exclusive create is kept in aFd.
    TempFile(const std::string& dir, const std::string& suffix, UniqueFd& aFd)
        : path_(CreateTempFile(dir, suffix, aFd)) {}
    // Takes ownership of an already registered path.
    static TempFile Adopt(const std::string& path) {
        TempFile t;
        t.path_ = path;
        return t;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile(TempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
    TempFile& operator=(TempFile&& o) noexcept {
        if (this != &o) {
            Remove();
            path_ = std::move(o.path_);
            o.path_.clear();
        }
        return *this;
    }
    ~TempFile() { Remove(); }

    const std::string& Path() const { return path_; }
    bool Empty() const { return path_.empty(); }
    // Deletes the file now.
    void Remove() {
        if (!path_.empty()) RemoveTempFile(path_);
        path_.clear();
    }
    // Hands the file to another owner: it stays registered (a signal still removes it), and
    // the new owner removes it with RemoveTempFile.
    std::string Detach() {
        std::string p = std::move(path_);
        path_.clear();
        return p;
    }
    // The file stays (for example after it was renamed into place); the registry forgets it.
    std::string Release() {
        std::string p = std::move(path_);
        path_.clear();
        if (!p.empty()) UnregisterTempFile(p);
        return p;
    }

private:
    std::string path_;
};

} // namespace ostrolen
