#pragma once
// ostrolen-tool backup inspect | verify | restore (see BackupTool.cpp for the usage).
#include <ostream>
#include <string>
#include <vector>

namespace ostrolen {

// argv holds the subcommand and its arguments ("inspect", FILE, ...); a leading "backup" is
// skipped. Returns the exit status: 0 good, 1 a fault found or a failure, 2 bad usage.
int BackupToolMain(int argc, char** argv);

// What `backup verify` does, on a logical backup file (or a base backup directory): every
// entry decrypts, its CRC matches and pg_restore reads its table of contents. The report (the
// lines of `backup verify`, and the reason of a failure) goes to aReport. aKeyFile empty: the
// site key setting, else the built-in key. True when no fault was found.
bool VerifyBackupFile(const std::string& aPath, const std::string& aKeyFile, std::ostream& aReport);

// What pg_restore arguments of the user say about parallel jobs, read with pg_restore's own
// option rules (short options grouped, values joined or separate, long options abbreviated
// and with "=value"; "--" ends the options): Allowed; RuledOut (one transaction, a listing,
// output to a file); Chosen (the user gives -j).
enum class TRestoreJobs { Allowed, RuledOut, Chosen };
TRestoreJobs RestoreJobsRule(const std::vector<std::string>& aArgs);

} // namespace ostrolen
