/*
 * Finds the mount point that holds a path by climbing directories until the device number changes,
 * and reads free and total space with statvfs.
 */
#include "platform/Disk.hpp"

#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace ostrolen::disk {

namespace {

std::string Parent(const std::string& p) {
    auto s = p.find_last_of('/');
    if (s == std::string::npos) return ".";
    if (s == 0) return "/";
    return p.substr(0, s);
}

} // namespace

std::string MountPointOf(const std::string& path) {
    std::string p = path.empty() ? "." : path;
    struct stat st {};
    // Nearest existing ancestor.
    while (stat(p.c_str(), &st) != 0) {
        if (p == "/" || p == ".") return {};
        p = Parent(p);
    }
    char real[PATH_MAX];
    // Symlinks are resolved first, so the climb follows the real directories.
    if (!realpath(p.c_str(), real)) return {};
    p = real;
    dev_t dev = st.st_dev;
    while (p != "/") {
        std::string up = Parent(p);
        struct stat ust {};
        // Stops at the first parent on another device, so the last directory on the same device is
        // the mount point.
        if (stat(up.c_str(), &ust) != 0 || ust.st_dev != dev) break;
        p = up;
    }
    return p;
}

bool Space(const std::string& path, int64_t& freeBytes, int64_t& totalBytes) {
    struct statvfs vs {};
    if (statvfs(path.c_str(), &vs) != 0) return false;
    // f_bavail leaves out blocks reserved for the superuser.
    freeBytes = static_cast<int64_t>(vs.f_bavail) * static_cast<int64_t>(vs.f_frsize);
    totalBytes = static_cast<int64_t>(vs.f_blocks) * static_cast<int64_t>(vs.f_frsize);
    return true;
}

} // namespace ostrolen::disk
