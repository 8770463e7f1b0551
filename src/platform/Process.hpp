#pragma once
// Child processes without a shell: a command line text (the form in which the backup
// components build and report their commands, and in which the scheduler starts the agent) is
// split into arguments with the grammar of SplitCommandLine and the program is started
// directly, without a shell. Every program runs in a
// process group of its own below a guard process that stops the whole group when the agent
// dies, even by SIGKILL (see Process.cpp). Output pipes are drained with poll(), the error
// pipe first, while the child runs.
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ostrolen {

// Splits a command line into arguments; the grammar of the suite's command lines:
//  - arguments are separated by blanks and tabs outside double quotes;
//  - the first argument (the program) runs to the closing quote when it starts with one, else
//    to the next blank; backslashes are literal in it;
//  - in other arguments 2n backslashes before a double quote give n backslashes and the quote
//    toggles quoting; 2n+1 backslashes before a quote give n backslashes and a literal quote;
//    backslashes not followed by a quote are literal;
//  - inside quotes, two double quotes give one literal quote and quoting goes on;
//  - "" alone gives an empty argument.
std::vector<std::string> SplitCommandLine(std::string_view line);

// Quotes one argument so that SplitCommandLine gives it back unchanged. Arguments without
// blanks, tabs and double quotes (and not empty) are returned as they are.
std::string QuoteArgument(std::string_view arg);

// The environment of this process as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();

// Searches a bare program name in PATH (empty PATH entries, which would mean the current
// directory, are skipped). With aAgentDirectories, as the backup components resolve the
// PostgreSQL client programs, the current directory and the directory of the running program
// are searched first. A name that holds a '/' is returned as it is. Returns the name
// unchanged when nothing is found (starting it then fails).
std::string ResolveProgram(const std::string& name, bool aAgentDirectories = false);

// Whether the program `name` in directory `dir` (ending in '/') may be run from there: the
// directory and the program (its target, for a link) belong to root or to this process's user
// and neither is writable by the group or others, so nobody else can have planted it. Without
// an executable program there, false with an empty `why`; refused, false with the reason.
bool TrustedProgram(const std::string& dir, const std::string& name, std::string* why = nullptr);

struct ProcessRun {
    std::vector<std::string> argv;        // argv[0]: program path or bare name
    bool searchAgentDirectories = false;  // a bare name: current and agent directory first
    std::vector<std::string> environment; // complete environment; empty = inherit
    bool replaceEnvironment = false;      // use `environment` even when it is empty
    std::string workingDirectory;         // empty = the agent's current directory
    bool captureStdout = true;            // false: the child's stdout goes to /dev/null
    bool captureStderr = true;            // false: the child's stderr goes to /dev/null
    bool inheritStdio = false;            // true: the child shares our stdin/stdout/stderr
    std::function<void(std::string_view)> onStdout;
    std::function<void(std::string_view)> onStderr;
    // Data written to the child's stdin from a callback (streamed); null = /dev/null.
    // The callback fills the buffer and returns the number of bytes, 0 at the end.
    std::function<size_t(char* buf, size_t cap)> stdinSource;
    // Asked a few times a second while the program runs (also when it is silent); true stops
    // the program's process group (SIGTERM), and the run then ends as the program does.
    std::function<bool()> stopRequested;
};

struct ProcessResult {
    bool exited = false; // ended by exit()
    int exitStatus = -1; // exit status when exited
    int signal = 0;      // terminating signal otherwise
    bool Success() const { return exited && exitStatus == 0; }
};

// Starts the program and waits for it, passing its output to the callbacks as it arrives.
// Raises ostrolen::Exception with the system error text when the program cannot be started
// or a pipe fails.
ProcessResult RunProcess(const ProcessRun& run);

// The guard process that RunProcess is waiting for, 0 when none (async-signal-safe). It leads
// the process group of the run: kill(-pid, sig) reaches the tool and all it started.
pid_t RunningChildProcess();

} // namespace ostrolen
