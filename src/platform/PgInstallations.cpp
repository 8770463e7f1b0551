/*
 * Finds PostgreSQL client installations and picks one of them by version. ListPgInstallations
 * takes the entries of the OSTROLEN_PG_INSTALLATIONS setting first, then the subdirectories of
 * /usr/lib/postgresql. Where an entry has no version, it runs that installation's pg_dump
 * --version and takes the first number from the output with LeadingVersion. VersionToCardinal
 * packs version texts into comparable numbers, which both the directory sort and ScanInstallations
 * use.
 */
#include "platform/PgInstallations.hpp"

#include "platform/DelimitedText.hpp"
#include "platform/Process.hpp"
#include "platform/Settings.hpp"
#include "platform/UniqueFd.hpp"

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrolen {

namespace {

// Accepts plain decimal digits with a value of 0 to 255 and nothing else, so empty text, a sign or
// any other character fails. For example, "256" fails at its third digit.
bool ParseByte(const std::string& s, uint32_t& v) {
    if (s.empty()) return false;
    v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
        if (v > 255) return false; // also keeps long digit runs from overflowing
    }
    return true;
}

bool HasPgDump(const std::string& base) {
    std::string p = base + "/bin/pg_dump";
    return ::access(p.c_str(), X_OK) == 0;
}

// Captures stdout only and returns the first version number in it; the result is empty when
// nothing printed looks like one.
std::string VersionOf(const std::string& base) {
    std::string out;
    try {
        ProcessRun run;
        run.argv = {base + "/bin/pg_dump", "--version"};
        run.onStdout = [&](std::string_view s) { out.append(s); };
        run.captureStderr = false;
        RunProcess(run);
    } catch (const std::exception&) {
        return {}; // a pg_dump that cannot be run is an installation of unknown version
    }
    return LeadingVersion(out);
}

} // namespace

uint32_t VersionToCardinal(const std::string& aVersion) {
    if (aVersion.empty()) return 0;
    // Parts separated by full stops; a full stop at the end leaves an empty part.
    const std::vector<std::string> parts = SplitDelimitedText(aVersion, '.');
    if (parts.empty() || parts.size() > 4) return 0;
    uint32_t result = 0;
    // Each of the four byte places takes one part, and a missing part counts as 0. For "12.4": 12,
    // then 12*256+4 = 3076, then two more shifts give 0x0C040000.
    for (size_t k = 0; k < 4; ++k) {
        uint32_t v = 0;
        if (k < parts.size() && !ParseByte(parts[k], v)) return 0;
        result = result * 256 + v;
    }
    return result;
}

// A number counts only at the start of the text or after a blank or tab, so "pg_dump (PostgreSQL)
// 15.18" gives "15.18" and the digits inside "pg15" are passed over.
std::string LeadingVersion(const std::string& aText) {
    for (size_t i = 0; i < aText.size(); ++i) {
        if (aText[i] >= '0' && aText[i] <= '9' && (i == 0 || aText[i - 1] == ' ' || aText[i - 1] == '\t')) {
            size_t j = i;
            while (j < aText.size() && ((aText[j] >= '0' && aText[j] <= '9') || aText[j] == '.'))
                ++j;
            std::string v = aText.substr(i, j - i);
            while (!v.empty() && v.back() == '.')
                v.pop_back();
            return v;
        }
    }
    return {};
}

std::vector<TPgInstallation> ListPgInstallations() {
    std::vector<TPgInstallation> list;
    // Entries from the setting are listed even when their pg_dump is missing. Empty items, such as
    // those from "::", are skipped.
    if (const auto env = settings::Lookup("OSTROLEN_PG_INSTALLATIONS")) {
        const std::string& s = *env;
        size_t start = 0;
        while (start <= s.size()) {
            size_t c = s.find(':', start);
            std::string item = s.substr(start, c == std::string::npos ? std::string::npos : c - start);
            start = c == std::string::npos ? s.size() + 1 : c + 1;
            if (item.empty()) continue;
            TPgInstallation inst;
            auto eq = item.find('=');
            if (eq != std::string::npos) {
                inst.Version = item.substr(0, eq);
                inst.BaseDirectory = item.substr(eq + 1);
            } else {
                inst.BaseDirectory = item;
            }
            while (inst.BaseDirectory.size() > 1 && inst.BaseDirectory.back() == '/')
                inst.BaseDirectory.pop_back();
            if (inst.Version.empty()) inst.Version = VersionOf(inst.BaseDirectory);
            list.push_back(inst);
        }
    }
    std::vector<std::string> majors;
    if (const DirPtr d(::opendir("/usr/lib/postgresql")); d) {
        while (dirent* e = ::readdir(d.get())) {
            std::string name = e->d_name;
            if (!name.empty() && name[0] != '.') majors.push_back(name);
        }
    }
    // Directory names that do not pack as a version sort as 0, so they come first.
    std::sort(majors.begin(), majors.end(), [](const std::string& a, const std::string& b) {
        return VersionToCardinal(a) < VersionToCardinal(b);
    });
    for (const auto& m : majors) {
        std::string base = "/usr/lib/postgresql/" + m;
        if (!HasPgDump(base)) continue;
        list.push_back({VersionOf(base), base});
    }
    return list;
}

uint32_t ScanInstallations(const std::vector<TPgInstallation>& aList, uint32_t aVerSrv, uint32_t aVerMax,
                           std::string& aBaseDir) {
    uint32_t result = 0, maxv = aVerMax;
    for (const auto& inst : aList) {
        uint32_t v = VersionToCardinal(inst.Version);
        if (aVerSrv != 0 && aVerSrv == (v & 0xFFFFFF00u)) {
            if (!inst.BaseDirectory.empty() && HasPgDump(inst.BaseDirectory)) {
                aBaseDir = inst.BaseDirectory;
                return v;
            }
        } else if (v > maxv) {
            if (!inst.BaseDirectory.empty() && HasPgDump(inst.BaseDirectory)) {
                aBaseDir = inst.BaseDirectory;
                result = v;
                maxv = v;
            }
        }
    }
    return result;
}

} // namespace ostrolen
