#pragma once
// Internals shared by the rooms of the dump job (OVDump*.cpp): a tool's error output, files
// opened with the job's error texts, and pieces of the command lines and paths.
#include "platform/Exception.hpp"
#include "platform/Process.hpp"
#include "platform/UniqueFd.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <string_view>

namespace ostrolen::ovdump {

// A tool's error output: collected for the failure report; once it has grown past 1024
// characters it is progress, not an error, and from then on every piece goes to the log as it
// arrives.
class TErrorOutput {
public:
    explicit TErrorOutput(std::function<void(const std::string&)> aLog) : FLog(std::move(aLog)) {}
    void Add(std::string_view aText) {
        FText.append(aText);
        if (FText.size() > 1024) FStreaming = true;
        if (FStreaming) {
            FLog(FText);
            FText.clear();
        }
    }
    // What is collected and not yet logged.
    std::string& Text() { return FText; }

private:
    std::function<void(const std::string&)> FLog;
    std::string FText;
    bool FStreaming = false;
};

[[noreturn]] inline void RaiseOsError(const std::string& what, const std::string& path) {
    int e = errno;
    throw Exception(what + " " + path + ": " + std::strerror(e));
}

// An open file that is closed on every path, with the error texts of the dump job.
class File {
public:
    File(const std::string& path, int flags)
        : path_(path), fd_(::open(path.c_str(), flags | O_CLOEXEC, 0600)) {
        if (!fd_) RaiseOsError("Nelze otevřít soubor", path);
    }
    int Fd() const { return fd_.Get(); }
    // Reads until the buffer is full or the file ends.
    size_t ReadFull(unsigned char* buf, size_t n) {
        ssize_t got = ostrolen::ReadFull(fd_.Get(), buf, n);
        if (got < 0) RaiseOsError("Chyba čtení souboru", path_);
        return static_cast<size_t>(got);
    }
    void WriteAll(const void* data, size_t n) {
        if (!ostrolen::WriteAll(fd_.Get(), data, n)) RaiseOsError("Chyba zápisu souboru", path_);
    }
    void Close() {
        if (fd_.Close() != 0) RaiseOsError("Chyba zápisu souboru", path_);
    }

private:
    std::string path_;
    UniqueFd fd_;
};

// Text that SplitCommandLine turns back into `s`, always between double quotes.
inline std::string Quoted(const std::string& s) {
    std::string q = QuoteArgument(s);
    return q.front() == '"' ? q : "\"" + q + "\"";
}

inline std::string DirectoryPart(const std::string& path) {
    auto p = path.rfind('/');
    return p == std::string::npos ? std::string() : path.substr(0, p + 1);
}

} // namespace ostrolen::ovdump
