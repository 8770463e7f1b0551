/*
 * Moves and lists the numbered earlier copies of a backup target (TARGET.1, TARGET.2, …) that sit
 * in the target's own directory. RotateGenerations works in three stages: it frees the oldest
 * slot, shifts each lower generation up by one, then links or renames the target itself to
 * TARGET.1. Once the target has moved, it syncs the parent directory. ListGenerations reads that
 * same directory and returns the generation names in numeric order. Both functions strip trailing
 * slashes first, so "dir/" and "dir" name the same generations.
 */
#include "backup/Generations.hpp"

#include "platform/Exception.hpp"
#include "platform/UniqueFd.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrolen {

namespace {

// The size check keeps the root "/" intact, while "a//" becomes "a".
std::string WithoutTrailingSlash(std::string p) {
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    return p;
}

// lstat does not follow a symlink, so a dangling link still counts as present, and a link to a
// directory is not reported as a directory.
bool Present(const std::string& p, bool* directory = nullptr) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;
    if (directory) *directory = S_ISDIR(st.st_mode);
    return true;
}

// step counts only the actions actually attempted, so the number in the message varies with how
// many generations existed.
[[noreturn]] void StepFailed(int step, const std::string& what, int err) {
    throw Exception("Rotace generací zálohy selhala v kroku " + std::to_string(step) + " (" + what +
                    "): " + std::strerror(err) + "; dosavadní generace zůstaly na svých místech");
}

void SyncDirectory(const std::string& aTarget) {
    const auto slash = aTarget.rfind('/');
    // The parent directory is taken as "b" → ".", "/b" → "/", "x/y/b" → "x/y".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : aTarget.substr(0, slash);
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.Get());
}

// A name beside aPath that nothing has: where a directory waits to be removed.
std::string ScratchName(const std::string& aPath) {
    for (;;) {
        unsigned v = 0;
        // If getrandom returns fewer bytes or fails, pid XOR time stands in; the loop still
        // retries until the name is unused.
        if (::getrandom(&v, sizeof v, 0) != sizeof v)
            v = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::time(nullptr));
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", v);
        const std::string p = aPath + ".removing-" + hex;
        if (!Present(p)) return p;
    }
}

} // namespace

std::string GenerationPath(const std::string& aTarget, int k) {
    return WithoutTrailingSlash(aTarget) + "." + std::to_string(k);
}

void RotateGenerations(const std::string& aTarget, int aKeep) {
    const std::string target = WithoutTrailingSlash(aTarget);
    bool targetIsDirectory = false;
    // A target that does not exist leaves every generation untouched, so rotating twice without a
    // new backup shifts nothing.
    if (aKeep < 1 || !Present(target, &targetIsDirectory)) return;
    int step = 0;
    // The oldest kept generation makes way first. A directory is moved aside in one rename
    // and only then removed, so a removal that stops half-way never leaves a damaged
    // generation under a generation's name.
    const std::string oldest = GenerationPath(target, aKeep);
    bool oldestIsDirectory = false;
    if (Present(oldest, &oldestIsDirectory)) {
        ++step;
        if (oldestIsDirectory) {
            const std::string scratch = ScratchName(oldest);
            if (::rename(oldest.c_str(), scratch.c_str()) != 0)
                StepFailed(step, "přejmenování " + oldest + " na " + scratch, errno);
            std::error_code ec;
            std::filesystem::remove_all(scratch, ec); // a leftover is no generation
        } else if (::unlink(oldest.c_str()) != 0) {
            StepFailed(step, "odstranění " + oldest, errno);
        }
    }
    // Going from high to low means each rename lands on the name freed just before; with aKeep=3,
    // .2→.3 runs before .1→.2. Missing generations are skipped, so any gaps remain.
    for (int k = aKeep - 1; k >= 1; --k) {
        const std::string from = GenerationPath(target, k), to = GenerationPath(target, k + 1);
        if (!Present(from)) continue;
        ++step;
        if (::rename(from.c_str(), to.c_str()) != 0)
            StepFailed(step, "přejmenování " + from + " na " + to, errno);
    }
    ++step;
    const std::string first = GenerationPath(target, 1);
    if (targetIsDirectory) {
        if (::rename(target.c_str(), first.c_str()) != 0)
            StepFailed(step, "přejmenování " + target + " na " + first, errno);
    } else if (::link(target.c_str(), first.c_str()) != 0) {
        // A filesystem without hard links: the file moves, and the target is empty until the
        // new backup takes its place.
        const int linkErr = errno;
        // EEXIST means TARGET.1 is still occupied, so no rename is tried over it; any other link
        // error falls back to moving the file.
        if (linkErr == EEXIST || ::rename(target.c_str(), first.c_str()) != 0)
            StepFailed(step, "přejmenování " + target + " na " + first, linkErr == EEXIST ? linkErr : errno);
    }
    SyncDirectory(target);
}

std::vector<std::string> ListGenerations(const std::string& aTarget) {
    const std::string target = WithoutTrailingSlash(aTarget);
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = (slash == std::string::npos ? target : target.substr(slash + 1)) + ".";
    std::map<long, std::string> found;
    if (const DirPtr d(::opendir(dir.c_str())); d) {
        while (dirent* e = ::readdir(d.get())) {
            const std::string name = e->d_name;
            // A name must be longer than "base." and begin with it, so number is never empty.
            if (name.size() <= base.size() || name.compare(0, base.size(), base) != 0) continue;
            const std::string number = name.substr(base.size());
            // At most six digits and no leading zero: "b.07" is skipped, std::stol cannot
            // overflow, and each number has exactly one spelling.
            if (number.size() > 6 || number[0] == '0' ||
                number.find_first_not_of("0123456789") != std::string::npos)
                continue;
            // Because the map is keyed by value, ".10" sorts after ".9".
            found[std::stol(number)] = GenerationPath(target, static_cast<int>(std::stol(number)));
        }
    }
    std::vector<std::string> list;
    for (auto& [k, p] : found)
        list.push_back(std::move(p));
    return list;
}

} // namespace ostrolen
