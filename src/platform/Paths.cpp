/*
 * Locates the running program through the /proc/self/exe link and derives its name and directory
 * by splitting that path at '/'.
 */
#include "platform/Paths.hpp"

#include <climits>
#include <unistd.h>

namespace ostrolen::paths {

std::string ProgramFile() {
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminator, so the returned length sets the string. On failure the result
    // is empty, and ProgramName and ProgramDir are then empty too.
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

std::string NameWithoutExt(const std::string& path) {
    std::string name = path.substr(path.find_last_of(PathDelim) + 1);
    auto dot = name.find_last_of('.');
    // dot > 0 keeps a name that begins with a dot, like ".profile", whole.
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

std::string ProgramName() {
    return NameWithoutExt(ProgramFile());
}

std::string ProgramDir() {
    std::string f = ProgramFile();
    return f.substr(0, f.find_last_of(PathDelim) + 1);
}

} // namespace ostrolen::paths
