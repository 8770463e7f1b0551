#pragma once
// Helpers of the backup task (TOstrolenA::DumpVlaknoExecute): the server's settings and
// consent, the private temporary file and the AES layer of the final file.
#include "dataset/Variant.hpp"
#include "platform/Process.hpp"

#include <memory>
#include <optional>
#include <string>

namespace ostrolen {

class TOVConnection;

namespace dumptask {

// The auxiliary session of PocetFirem and ZalozZrus: the task connection's server and port,
// database postgres, the agent's role and built-in password, labelled aLabel.
std::unique_ptr<TOVConnection> AuxiliaryConnection(const TOVConnection& aTask, const std::string& aLabel);

// Companies per pg_dump run. With a null argument: public.kc.POCETFIREM of row veta = 1, or
// 10 when the column does not exist (or holds null: no count set). With a value: stores it
// into POCETFIREM when the column exists and returns null.
Variant PocetFirem(const TOVConnection& aTask, const Variant& pf);

// The server's consent through public.dir_io: mode 4, and only after a yes mode 1.
bool ZalozZrus(const TOVConnection& aTask, const std::string& c, int tp);

// A new private temporary file (mode 0600, removed on signals); its name is returned.
std::string TempFile();

// Where pg_basebackup writes a new base backup before it replaces the one at aTarget: a
// fresh name beside aTarget (aTarget + ".new-" + hex digits).
std::string NewBaseBackupDirectory(const std::string& aTarget);
// The pg_basebackup parameters of the base backup into aDirectory, each value one argument.
std::string BaseBackupParameters(const std::string& aDirectory, const std::string& aHost, int aPort);
// Why a tool failed, for ReportReason: its exit status or signal and its output (the last
// few thousand characters of it); empty when there is nothing to say.
std::string FailureReason(const std::string& aTool, const ProcessResult& aRun, const std::string& aOutput);
// Whether a base backup directory is complete: base.tar.gz written and not empty.
bool BaseBackupWritten(const std::string& aDirectory);
// Puts the new base backup in place of the old one (which is removed only afterwards).
void ReplaceBaseBackup(const std::string& aNew, const std::string& aTarget);

// What keeps a backup from being written into the directory `aDirectory`: the console line and
// the reason (missing, not a directory, not writable for the agent); nothing when it is usable.
struct TDirectoryProblem {
    std::string Console;
    std::string Reason;
};
std::optional<TDirectoryProblem> TargetDirectoryProblem(const std::string& aDirectory);

} // namespace dumptask
} // namespace ostrolen
