#pragma once
// Where the running program lives, and path helpers.
#include <string>

namespace ostrolen::paths {

inline constexpr char PathDelim = '/';
inline constexpr const char* ExeSuffix = "";

// Full path of the running program file (/proc/self/exe).
std::string ProgramFile();
// File name without directory and extension.
std::string ProgramName();
// Directory of the running program, with a trailing delimiter.
std::string ProgramDir();
// File name without directory and without its last extension.
std::string NameWithoutExt(const std::string& path);

} // namespace ostrolen::paths
