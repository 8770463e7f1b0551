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
// OSTROLEN_VERIFY_BACKUP: "1" reads each new backup back before it replaces the old one.
bool VerifyBackupSetting();

// Reads the finished backup aFresh back with the checks of `backup verify` when
// OSTROLEN_VERIFY_BACKUP asks for it; raises with what was found when it fails.
void VerifyBeforeReplacing(const std::string& aFresh);

// Called with the finished backup aFresh (a file or a base backup directory beside aTarget)
// just before it is renamed to aTarget: the check above, then the rotation of the earlier
// generations. Raises with the reason when the check fails or the rotation stops part-way;
// the old backup then stays at aTarget.
void BeforeReplacingBackup(const std::string& aFresh, const std::string& aTarget);

} // namespace ostrolen
