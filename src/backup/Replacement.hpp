#pragma once
// What happens to a finished backup before it replaces the one at its target: it is read
// back and checked (OSTROLEN_VERIFY_BACKUP), and the earlier backups move one generation on
// (OSTROLEN_BACKUP_KEEP). Both are off unless set: the new backup then simply replaces the
// old one.
#include <string>

namespace ostrolen {

// OSTROLEN_BACKUP_KEEP: how many earlier backups stay beside the target (0, the default:
// none; at most 999).
int BackupKeepSetting();
// OSTROLEN_VERIFY_BACKUP: "1", "yes", "true" or "on" reads each new backup back before it
// replaces the old one.
bool VerifyBackupSetting();

// Called with the finished backup aFresh (a file or a base backup directory beside aTarget)
// just before it is renamed to aTarget. Raises with the reason when the check fails or the
// rotation stops part-way; the old backup then stays at aTarget.
void BeforeReplacingBackup(const std::string& aFresh, const std::string& aTarget);

} // namespace ostrolen
