// Directory and disk figures the suite shows its users: refreshed at the end of every run
// from public.getdirsize into public.zalohy and public.kc; the drive helper of the tasks.
#include "agent/Bookkeeping.hpp"

#include "agent/OstrolenA.hpp"
#include "dataset/DateTime.hpp"
#include "dbaccess/OVConnection.hpp"
#include "dbaccess/OVQuery.hpp"
#include "platform/CodePage.hpp"
#include "platform/Console.hpp"
#include "platform/Disk.hpp"
#include "platform/Exception.hpp"
#include "platform/UniqueFd.hpp"

#include "dataset/Variant.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ostrolen {

// Accepts only optional leading spaces, an optional sign and digits within the 32-bit range, and
// throws otherwise, an empty piece included: " 42" gives 42, while "42 ", "4.2" and "2147483648"
// throw.
int32_t StrToInt(const std::string& s) {
    static const std::regex re("^ *[+-]?[0-9]+$");
    if (std::regex_match(s, re)) {
        errno = 0;
        long long v = std::strtoll(s.c_str(), nullptr, 10);
        if (errno == 0 && v >= INT32_MIN && v <= INT32_MAX) return static_cast<int32_t>(v);
    }
    throw Exception("'" + s + "' is not a valid integer value");
}

// Returns nothing for text of the wrong shape or an impossible value; seconds and the whole time
// part are optional, e.g. "05-03-2024 10:15" gives 5 March 2024 10:15:00 and "31-04-2024" gives
// nothing.
std::optional<TDateTime> ParseDirDate(const std::string& text) {
    // Day-month-year with "-", then an optional time with ":".
    static const std::regex re(
        "^ *([0-9]{1,2})-([0-9]{1,2})-([0-9]{1,4})(?: +([0-9]{1,2}):([0-9]{1,2})(?::([0-9]{1,2}))? *)?$");
    std::smatch m;
    if (!std::regex_match(text, m, re)) return std::nullopt;
    int day = std::stoi(m[1]), month = std::stoi(m[2]), year = std::stoi(m[3]);
    // A one- or two-digit year is pivoted at 50: "07" becomes 2007 and "99" becomes 1999; three or
    // four digits are taken as written.
    if (m[3].length() <= 2) year += year < 50 ? 2000 : 1900;
    int h = m[4].matched ? std::stoi(m[4]) : 0;
    int mi = m[5].matched ? std::stoi(m[5]) : 0;
    int s = m[6].matched ? std::stoi(m[6]) : 0;
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || year < 1 || day > DaysInMonth(year, month)) return std::nullopt;
    return EncodeDateTime(year, month, day, h, mi, s, 0);
}

// Integer megabytes to units of 1024 MB: 1536 and 2560 both give 2, the halves going to the even
// neighbour, and 512 gives 0.
int32_t RoundMegabytesToUnits(int32_t mb) {
    // Halves go to the even neighbour (the default rounding mode).
    return static_cast<int32_t>(std::nearbyint(static_cast<double>(mb) / 1024.0));
}

// The date is what follows the first '>', with the first ';' turned into a space:
// "120,3400/15>05-03-2024;10:15:00" yields "05-03-2024 10:15:00". No '>' yields empty text, which
// callers take as no date.
std::string DirDateText(const std::string& S) {
    const auto gt = S.find('>');
    if (gt == std::string::npos) return {};
    std::string t = S.substr(gt + 1);
    const auto semi = t.find(';');
    if (semi != std::string::npos) t.replace(semi, 1, " ");
    return t;
}

// Without a date the figures stay zero. Otherwise dat1 ends at the first comma, dat2 runs to the
// next slash, and files lies between the first slash and the '>': the answer above gives 120, 3400
// and 15. A missing comma or slash leaves an empty or non-numeric piece, so StrToInt throws.
DirFigures ParseDirAnswer(const std::string& S) {
    DirFigures f;
    f.dateText = DirDateText(S);
    if (f.dateText.empty()) return f;
    const auto comma = S.find(',');
    const auto slash = S.find('/', comma == std::string::npos ? 0 : comma + 1);
    f.dat1 = StrToInt(S.substr(0, comma));
    f.dat2 = StrToInt(
        comma == std::string::npos
            ? std::string()
            : S.substr(comma + 1, slash == std::string::npos ? std::string::npos : slash - comma - 1));
    const auto slash1 = S.find('/');
    const auto gt1 = S.find('>', slash1 == std::string::npos ? 0 : slash1 + 1);
    f.files = StrToInt(slash1 == std::string::npos ? std::string() : S.substr(slash1 + 1, gt1 - slash1 - 1));
    return f;
}

// Only text before the first ';' counts, and of it the part after the comma, split at the slash
// into free and total megabytes: "120,51200/102400;/srv" gives 50 and 100. Without a comma the
// piece is empty and StrToInt throws.
std::pair<int32_t, int32_t> ParseDiskAnswer(const std::string& S) {
    std::string part = S.substr(0, S.find(';'));
    const auto comma = part.find(',');
    std::string F = comma == std::string::npos ? std::string() : part.substr(comma + 1);
    const auto slash = F.find('/');
    const int32_t free = StrToInt(F.substr(0, slash));
    const int32_t total = StrToInt(slash == std::string::npos ? std::string() : F.substr(slash + 1));
    return {RoundMegabytesToUnits(free), RoundMegabytesToUnits(total)};
}

namespace {

// newestSize is the size of the file with the newest modification time; haveNewest stays false
// until a non-directory is seen.
struct TreeFigures {
    uint64_t total = 0;
    bool haveNewest = false;
    timespec newest{};
    uint64_t newestSize = 0;
};

// Sums the files below `dir` (links are not followed) and finds the newest one.
void WalkTree(const std::string& dir, TreeFigures& f) {
    const DirPtr d(opendir(dir.c_str()));
    // A directory that cannot be opened, at any depth, ends the whole walk with an exception.
    if (!d) throw Exception("Adresář " + dir + " nelze číst: " + std::strerror(errno));
    std::vector<std::string> names;
    while (dirent* e = readdir(d.get())) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    for (const auto& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue; // removed meanwhile
        // lstat does not follow links, so a link to a directory is counted as a file with the
        // link's own size and time.
        if (S_ISDIR(st.st_mode)) {
            WalkTree(path, f);
        } else {
            f.total += static_cast<uint64_t>(st.st_size);
            if (!f.haveNewest || st.st_mtim.tv_sec > f.newest.tv_sec ||
                (st.st_mtim.tv_sec == f.newest.tv_sec && st.st_mtim.tv_nsec > f.newest.tv_nsec)) {
                f.haveNewest = true;
                f.newest = st.st_mtim;
                f.newestSize = static_cast<uint64_t>(st.st_size);
            }
        }
    }
}

std::string FirstText(TOVConnection* c, const std::string& sql) {
    auto q = OpenQuery(*c, sql);
    std::string s = q->Fields(0).AsString();
    q->Close();
    // Through the ANSI code page, as the suite's other programs read it.
    return codepage::FromWin1250(codepage::ToWin1250(s));
}

} // namespace

// Builds an answer in the shape the parsers above read, in whole megabytes rounded down: with disk
// "files,free/disktotal;path", otherwise "files,free/newest>dd-mm-yyyy;hh:mm:ss"; e.g. 150 MB of
// files, the newest 40 MB, and 2048 MB free give "150,2048/40>...". Unreadable disk space is
// reported as 0.
std::string LocalDirAnswer(const std::string& path, bool disk) {
    constexpr uint64_t mb = 1048576;
    int64_t freeBytes = 0, totalBytes = 0;
    if (!disk::Space(disk::MountPointOf(path), freeBytes, totalBytes)) freeBytes = totalBytes = 0;
    const std::string freeMb = std::to_string(static_cast<uint64_t>(std::max<int64_t>(freeBytes, 0)) / mb);
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    TreeFigures f;
    if (exists) WalkTree(path, f);
    if (disk)
        return std::to_string(f.total / mb) + "," + freeMb + "/" +
               std::to_string(static_cast<uint64_t>(std::max<int64_t>(totalBytes, 0)) / mb) + ";" + path;
    // A missing path or a tree without files gets no '>' part, so DirDateText finds no date and
    // Bookkeeping clears the row's figures.
    if (!exists || !f.haveNewest) return std::to_string(f.total / mb) + "," + freeMb + "/0";
    std::tm local{};
    const time_t secs = f.newest.tv_sec;
    localtime_r(&secs, &local);
    char when[32];
    std::strftime(when, sizeof when, "%d-%m-%Y;%H:%M:%S", &local);
    return std::to_string(f.total / mb) + "," + freeMb + "/" + std::to_string(f.newestSize / mb) + ">" + when;
}

// Asks the server's public.getdirsize first; any exception from it falls back to measuring on this
// host, and an exception from that measuring reaches the caller.
std::string TOstrolenA::MeasuredDirAnswer(const std::string& path, bool disk) {
    TOVConnection* db = R->DatabaseSK.get();
    const std::string sql =
        "select * from public.getdirsize(" + db->QuoteLiteral(path) + (disk ? ",true)" : ",false)");
    try {
        return FirstText(db, sql);
    } catch (const std::exception& e) {
        // The server's user may not read a directory the agent's user owns (a private backup
        // directory): the agent, on the same host, measures it itself.
        const std::string answer = LocalDirAnswer(path, disk);
        LogToDB("LOG", "Udaje adresare " + path + " zjistil agent, server je nezjistil: " + e.what());
        return answer;
    }
}

// For each folder backup row the answer is measured, its date and figures parsed and the row
// written; a row whose measuring or figures fail is left untouched. Then the kc row's disk figures
// are refreshed the same way.
void TOstrolenA::Bookkeeping() {
    TOVConnection* db = R->DatabaseSK.get();
    auto z = OpenQuery(*db, "select * from public.zalohy where typzalohy in (0,11) and adresar is not null");
    for (z->First(); !z->Eof(); z->Next()) {
        if (z->FieldByName("TYPZALOHY").IsNull()) continue;
        const int kind = z->FieldByName("TYPZALOHY").AsInteger();
        if (kind != 0 && kind != 11) continue;
        // A figure that cannot be read is a warning, never the failure of the run's work.
        const std::string adresar = z->FieldByName("ADRESAR").AsString();
        auto warn = [&](const std::exception& e) {
            LogToDB("LOG", "Varovani: udaje adresare " + adresar + " nelze zjistit: " + e.what());
        };
        std::string S;
        try {
            S = MeasuredDirAnswer(adresar, false);
        } catch (const std::exception& e) {
            warn(e);
            continue;
        }
        // The date is converted (and a bad one reported) before the figures, which may hold a
        // part that is no number.
        const std::string dateText = DirDateText(S);
        std::optional<TDateTime> when;
        if (!dateText.empty()) {
            when = ParseDirDate(dateText);
            if (!when) LogToDB("ERROR", "Prevod " + dateText + " na datum selhal");
        }
        DirFigures f;
        try {
            f = ParseDirAnswer(S);
        } catch (const std::exception& e) {
            warn(e);
            continue;
        }
        z->Edit();
        if (!dateText.empty()) {
            if (when)
                z->FieldByName("CASSOUBORU").SetAsDateTime(*when);
            else
                z->FieldByName("CASSOUBORU").Clear(); // the figures are still worth keeping
            z->FieldByName("ADRESARDAT1").SetAsString(std::to_string(f.dat1) + " MB");
            z->FieldByName("ADRESARDAT2").SetAsString(std::to_string(f.dat2) + " MB");
            z->FieldByName("ADRESARSOUBORY1").SetAsString(std::to_string(f.files) + " MB");
            z->FieldByName("POCET").Clear();
        } else {
            // An answer without a date clears all five columns, although ParseDirAnswer would have
            // returned zeros.
            for (const char* n : {"CASSOUBORU", "ADRESARDAT1", "ADRESARDAT2", "ADRESARSOUBORY1", "POCET"})
                z->FieldByName(n).Clear();
        }
        z->Post();
    }
    z->Close();
    // Read as the suite's own programs do; the answers are not used.
    OpenQuery(*db, "select cislo1,datum1+interval '1 day'<now() as kontrola from public.kc where veta=1")
        ->Close();
    OpenQuery(*db,
              "select replace(setting,'/','\\') as nastaveni from pg_settings where name='data_directory'")
        ->Close();

    auto kc = OpenQuery(
        *db, "select restartmin,port,cesta,cestadb,diskmisto,diskcelkem from public.kc where veta=1");
    const std::string cestadb = kc->FieldByName("CESTADB").AsString();
    std::pair<int32_t, int32_t> space;
    try {
        space = ParseDiskAnswer(MeasuredDirAnswer(cestadb, true));
    } catch (const std::exception& e) {
        LogToDB("LOG", "Varovani: udaje disku " + cestadb + " nelze zjistit: " + e.what());
        // On failure the disk columns keep their previous values.
        kc->Close();
        return;
    }
    auto [free, total] = space;
    kc->Edit();
    kc->FieldByName("DISKMISTO").SetAsInteger(free);
    kc->FieldByName("DISKCELKEM").SetAsInteger(total);
    kc->Post();
    kc->Close();
}

// Walks dir without following links: typ 1 sums file sizes, typ 2 finds the newest modification
// time among non-directory entries, any other typ gives an empty value. Null comes back only when
// dir itself cannot be opened, since "." and ".." make every readable directory non-empty;
// unreadable subdirectories are skipped silently.
Variant TOstrolenA::DirInfo(int32_t typ, const std::string& dir) {
    uint32_t total = 0; // the sum wraps at 32 bits
    bool haveNewest = false;
    TDateTime newest;
    // Hidden entries (dot names) are not listed; "." and ".." are, as they always were.
    std::function<bool(const std::string&)> Find = [&](const std::string& Str) -> bool {
        std::vector<std::string> names;
        {
            const DirPtr d(opendir(Str.c_str()));
            if (!d) return false;
            while (dirent* e = readdir(d.get())) {
                const std::string name = e->d_name;
                if (name[0] == '.' && name != "." && name != "..") continue;
                names.push_back(name);
            }
        }
        bool any = false;
        for (const auto& name : names) {
            any = true;
            const bool dots = name == "." || name == "..";
            struct stat st {};
            const std::string path = Str + "/" + name;
            const bool ok = lstat(path.c_str(), &st) == 0;
            const bool isDir = ok && S_ISDIR(st.st_mode);
            // Subdirectories are recursed into and add nothing themselves; "." and ".." fall
            // through yet add nothing, being directories for typ 1 and excluded for typ 2.
            if (isDir && !dots) {
                Find(path);
                continue;
            }
            if (typ == 1) {
                if (ok && !isDir)
                    total += static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) & 0xFFFFFFFFu);
            } else if (typ == 2 && !dots && ok) {
                TDateTime t = FromUnixTimeLocal(static_cast<double>(st.st_mtim.tv_sec) +
                                                static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
                if (!haveNewest || t.Value > newest.Value) {
                    newest = t;
                    haveNewest = true;
                }
            }
        }
        return any;
    };
    if (!Find(dir)) return Variant::Null();
    // The wrapped sum is read as signed, so a sum whose low 32 bits reach 2^31 comes back
    // negative, e.g. 3 GiB as -1 GiB.
    if (typ == 1) return Variant(static_cast<int>(static_cast<int32_t>(total)));
    if (typ == 2) return Variant(newest);
    return Variant::Empty();
}

// Reports the working directory and the mount point of path, changes into the mount point and, if
// that works, reads its space and changes back; the result rests on that change of directory
// alone. On failure both sizes are -1.
bool TOstrolenA::GetDiskSize(const std::string& path, int64_t& Free_Size, int64_t& Total_Size) {
    char buf[4096];
    const std::string C = getcwd(buf, sizeof buf) ? buf : "";
    Report("Current Dir: " + C, "Current Dir: " + C);
    const std::string drive = disk::MountPointOf(path);
    Report("Drive: " + drive, "Drive: " + drive);
    if (!drive.empty() && chdir(drive.c_str()) == 0) {
        disk::Space(drive, Free_Size, Total_Size);
        Report("Informace o médiu zjištěny", "Informace o mediu zjisteny");
        if (chdir(C.c_str()) != 0) {
            // The previous directory vanished meanwhile; nothing of the run depends on it.
        }
        return true;
    }
    console::WriteLine("Informace o médiu nelze zjistit");
    LogToDB("ERROR", "Informace o mediu nelze zjistit");
    Free_Size = -1;
    Total_Size = -1;
    return false;
}

} // namespace ostrolen
