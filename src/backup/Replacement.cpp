#include "backup/Replacement.hpp"

#include "backup/BackupTool.hpp"
#include "backup/Generations.hpp"
#include "platform/Exception.hpp"
#include "platform/Settings.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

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

namespace {

// The faults of a verify report, one after the other: the lines from the first fault on,
// without the closing verdict.
std::string FaultsOf(const std::string& aReport) {
    std::istringstream lines(aReport);
    std::string faults;
    bool fault = false;
    for (std::string l; std::getline(lines, l);) {
        fault = fault || l.find("FAULT") != std::string::npos || l.find("DAMAGED") != std::string::npos;
        if (!fault || l == "VERIFY FAILED" || l.find_first_not_of(' ') == std::string::npos) continue;
        faults += (faults.empty() ? "" : "; ") + l.substr(l.find_first_not_of(' '));
    }
    if (faults.empty()) {
        // A failure raised before any entry was read: its reason is the report's last line.
        std::string last;
        std::istringstream again(aReport);
        for (std::string l; std::getline(again, l);)
            if (!l.empty()) last = l;
        faults = last.empty() ? "VERIFY FAILED" : last;
    }
    return faults;
}

} // namespace

void VerifyBeforeReplacing(const std::string& aFresh) {
    if (!VerifyBackupSetting()) return;
    std::ostringstream report;
    if (!VerifyBackupFile(aFresh, "", report))
        throw Exception("Kontrola nové zálohy selhala, původní záloha zůstává: " + FaultsOf(report.str()));
}

void BeforeReplacingBackup(const std::string& aFresh, const std::string& aTarget) {
    VerifyBeforeReplacing(aFresh);
    RotateGenerations(aTarget, BackupKeepSetting());
}

} // namespace ostrolen
