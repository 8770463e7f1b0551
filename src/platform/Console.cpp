#include "platform/Console.hpp"

#include <cstdio>
#include <sys/time.h>

namespace ostrolen::console {

std::string Timestamp(const std::tm& local, int milliseconds) {
    char date[128], time[128];
    std::strftime(date, sizeof date, "%x", &local);
    if (local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0 && milliseconds == 0) return date;
    std::strftime(time, sizeof time, "%X", &local);
    return std::string(date) + " " + time;
}

std::string Timestamp() {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm local{};
    localtime_r(&tv.tv_sec, &local);
    return Timestamp(local, static_cast<int>(tv.tv_usec / 1000));
}

std::string Line(const std::string& text) {
    if (!text.empty() && text[0] == ' ') return Timestamp() + text;
    return Timestamp() + " " + text;
}

void WriteRaw(const std::string& text) {
    std::string line = text + "\n";
    // A reader that went away (`| head`) or a full disk behind the redirection must not end the
    // run: the console is a copy of what standard error and the log carry.
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
        std::clearerr(stdout);
}

void WriteLine(const std::string& text) {
    WriteRaw(Line(text));
}

} // namespace ostrolen::console
