/*
 * Places a definition's backup file: a bare name, or one directly under the root, goes into the
 * system directory, which always ends in the delimiter.
 */
#include "agent/BackupTarget.hpp"

#include "platform/Paths.hpp"
#include "platform/Settings.hpp"

namespace ostrolen {

std::string SystemDirectoryPath() {
    std::string dir = settings::Lookup("OSTROLEN_SYSTEM_DIR").value_or("/var/lib/ostrolen");
    if (dir.back() != paths::PathDelim) dir += paths::PathDelim;
    return dir;
}

std::string BackupTargetOf(const std::string& adresar) {
    const auto slash = adresar.find_last_of(paths::PathDelim);
    std::string dir = slash == std::string::npos ? std::string() : adresar.substr(0, slash);
    if (dir.empty() || dir.back() != paths::PathDelim) dir += paths::PathDelim;
    // "z.bak" yields dir "/" and gets the system directory prefixed; "/data/z.bak" yields "/data/"
    // and stays as given.
    return dir.size() == 1 ? SystemDirectoryPath() + adresar : adresar;
}

} // namespace ostrolen
