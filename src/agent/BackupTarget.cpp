#include "agent/BackupTarget.hpp"

#include "platform/Paths.hpp"

#include <cstdlib>

namespace ostrolen {

std::string SystemDirectoryPath() {
    const char* env = std::getenv("OSTROLEN_SYSTEM_DIR");
    std::string dir = env && *env ? env : "/var/lib/ostrolen";
    if (dir.back() != paths::PathDelim) dir += paths::PathDelim;
    return dir;
}

std::string BackupTargetOf(const std::string& adresar) {
    const auto slash = adresar.find_last_of(paths::PathDelim);
    std::string dir = slash == std::string::npos ? std::string() : adresar.substr(0, slash);
    if (dir.empty() || dir.back() != paths::PathDelim) dir += paths::PathDelim;
    return dir.size() == 1 ? SystemDirectoryPath() + adresar : adresar;
}

} // namespace ostrolen
