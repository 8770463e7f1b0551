#pragma once
// ostrolen-tool backup inspect | verify | restore (see BackupTool.cpp for the usage).

namespace ostrolen {

// argv holds the subcommand and its arguments ("inspect", FILE, ...); a leading "backup" is
// skipped. Returns the exit status: 0 good, 1 a fault found or a failure, 2 bad usage.
int BackupToolMain(int argc, char** argv);

} // namespace ostrolen
