#pragma once
// The installed PostgreSQL client versions: Debian's /usr/lib/postgresql/<major> directories, and
// before them the entries of OSTROLEN_PG_INSTALLATIONS, a ':'-separated list of base
// directories, each optionally preceded by its version and '=' ("15.4=/opt/pg15"). A base
// directory holds bin/pg_dump. Without a given version it is read from `bin/pg_dump --version`.
#include <cstdint>
#include <string>
#include <vector>

namespace ostrolen {

struct TPgInstallation {
    std::string Version;       // version text, e.g. "15.18"; empty when unknown
    std::string BaseDirectory; // without a trailing '/'
};

// Packs a version text into 32 bits, most significant part first: "12.4" gives 0x0C040000,
// "9.6.19" gives 0x09061300. Parts are separated by full stops, and also by blanks and
// control characters (double quotes group), so that a version text with trailing words or a
// line end still reads. Empty text, more than four parts, or a part that is not a decimal number from 0 to
// 255 give 0.
uint32_t VersionToCardinal(const std::string& aVersion);

// The leading version number of a version text such as "15.18 (Debian 15.18-0+deb12u1)" or
// "pg_dump (PostgreSQL) 15.18": the first run of digits and full stops that starts with a
// digit. Empty when there is none.
std::string LeadingVersion(const std::string& aText);

// The installations in their listing order.
std::vector<TPgInstallation> ListPgInstallations();

// The selection rule: walking the list in order, an installation whose packed version with
// the lowest byte cleared equals aVerSrv (when aVerSrv is not 0) and whose bin/pg_dump exists
// is chosen at once; otherwise the highest version above aVerMax with an existing
// bin/pg_dump is chosen. Returns the packed version chosen, or 0, and sets aBaseDir to its
// base directory (unchanged when nothing was chosen).
uint32_t ScanInstallations(const std::vector<TPgInstallation>& aList, uint32_t aVerSrv, uint32_t aVerMax,
                           std::string& aBaseDir);

} // namespace ostrolen
