#include "backup/Replacement.hpp"

#include "backup/BackupTool.hpp"
#include "backup/Generations.hpp"
#include "platform/Exception.hpp"
#include "platform/Settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace ostrolen {

// Bad values never get here: the programs refuse to start with a setting that fails its check.
int BackupKeepSetting() {
    const auto v = settings::Lookup("OSTROLEN_BACKUP_KEEP");
    if (!v) return 0;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v->c_str(), &end, 10);
    if (*end != '\0' || n < 0) return 0;
    return n > 999 || errno == ERANGE ? 999 : static_cast<int>(n);
}

bool VerifyBackupSetting() {
    return settings::Lookup("OSTROLEN_VERIFY_BACKUP").value_or("0") == "1";
}

void BeforeReplacingBackup(const std::string& aFresh, const std::string& aTarget) {
    if (VerifyBackupSetting()) {
        std::string faults;
        if (!VerifyBackup(aFresh, faults))
            throw Exception("Kontrola nové zálohy selhala, původní záloha zůstává: " + faults);
    }
    RotateGenerations(aTarget, BackupKeepSetting());
}

} // namespace ostrolen
