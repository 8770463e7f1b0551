#pragma once
// Where the agent writes the backup of a backup definition.
#include <string>

namespace ostrolen {

// The host's directory for files without a directory of their own (OSTROLEN_SYSTEM_DIR,
// default /var/lib/ostrolen), with a trailing delimiter.
std::string SystemDirectoryPath();

// The target of a definition's ADRESAR value: a value without a directory part (or directly
// under the root) is put in the system directory, every other value is used as it is.
std::string BackupTargetOf(const std::string& adresar);

} // namespace ostrolen
