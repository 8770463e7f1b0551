#pragma once
// What is at a backup target, read cheaply enough for a monitoring check every few minutes:
// the file's size and time, and the header of its first batch, taken from the first bytes of
// the file alone (the AES layer, the zip entry and its deflate stream are decoded only as far
// as the header reaches). A base backup directory is judged by the files pg_basebackup writes.
// Nothing at the target is trusted: a foreign or damaged file is reported as such.
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace ostrolen {

struct TBackupProbe {
    bool Exists = false;
    bool Directory = false;                // a base backup
    uint64_t Size = 0;                     // bytes; for a directory the sum of its files
    std::time_t Modified = 0;              // last write of the file (of base.tar.gz for a directory)
    std::vector<std::string> Header;       // the first batch's header lines
    std::optional<std::time_t> HeaderTime; // the server time the header records
    std::string Error;                     // empty when the target is a readable backup of the agent
    // When the backup was made: the header's time, else the file's last write.
    std::time_t MadeAt() const { return HeaderTime ? *HeaderTime : Modified; }
};

// Looks at aTarget. Never raises for what is found there; Error says what is wrong.
TBackupProbe ProbeBackup(const std::string& aTarget);

// The time of a header's "-- UserComment = Agent;DB;FIRM;DD.MM.YYYY HH:MM:SS;..." line, read
// as local time; nothing when no line carries one.
std::optional<std::time_t> HeaderTimeOf(const std::vector<std::string>& aHeader);

} // namespace ostrolen
