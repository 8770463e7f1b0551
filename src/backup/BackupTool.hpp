#pragma once
// ostrolen-tool backup inspect | verify | restore (see BackupTool.cpp for the usage).

#include <string>

namespace ostrolen {

// argv holds the subcommand and its arguments ("inspect", FILE, ...); a leading "backup" is
// skipped. Returns the exit status: 0 good, 1 a fault found or a failure, 2 bad usage.
int BackupToolMain(int argc, char** argv);

// The checks of `backup verify` on one backup file or base backup directory, for a caller
// that is not the tool: true when it verified; else aFaults says what was found.
bool VerifyBackup(const std::string& aPath, std::string& aFaults);

} // namespace ostrolen
