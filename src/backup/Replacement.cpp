#include "backup/Replacement.hpp"

#include "backup/BackupTool.hpp"
#include "backup/Generations.hpp"
#include "platform/Exception.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace ostrolen {

int BackupKeepSetting() {
    const char* v = std::getenv("OSTROLEN_BACKUP_KEEP");
    if (!v || !*v) return 0;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(v, &end, 10);
    if (*end != '\0' || n < 0) return 0;
    return n > 999 || errno == ERANGE ? 999 : static_cast<int>(n);
}

bool VerifyBackupSetting() {
    const char* v = std::getenv("OSTROLEN_VERIFY_BACKUP");
    if (!v) return false;
    for (const char* yes : {"1", "yes", "true", "on"})
        if (::strcasecmp(v, yes) == 0) return true;
    return false;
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
