#pragma once
// Temporary files that never outlive their use: created with mode 0600 under $TMPDIR (or
// /tmp) with a name of hexadecimal digits and ".tmp", kept in a process-wide registry, and
// removed by their owner on every path. When the process is stopped with SIGTERM, SIGINT or
// SIGHUP, the handler removes every registered file, stops the child process being waited
// for, restores the previous handling of the signal and raises it again.
#include <string>

namespace ostrolen {

// $TMPDIR when set and not empty, else /tmp; with a trailing '/'.
std::string TempDirectory();

// Creates a new empty file (mode 0600, exclusive) in `dir` (TempDirectory() when empty) named
// with eight hexadecimal digits and ".tmp", registers it and returns its full path.
// `suffix` replaces ".tmp" when given. Raises ostrolen::Exception with the system error.
std::string CreateTempFile(const std::string& dir = "", const std::string& suffix = ".tmp");

// Adds an existing path to the registry (removed on a signal). With aCompanions, files in the
// same directory whose names start with the file's name and a full stop go too (the work files
// a library writes beside its output, such as the zip writer's "NAME.XXXXXX").
void RegisterTempFile(const std::string& path, bool aCompanions = false);
// When path is registered, its companions (see above) go with it on a signal.
void MarkTempFileCompanions(const std::string& path);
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
