#pragma once
// Disk figures: the mount point of the filesystem that holds a path stands for the drive.
#include <cstdint>
#include <string>

namespace ostrolen::disk {

// Mount point of the filesystem holding `path` (the path itself need not exist: its nearest
// existing parent counts). Empty when nothing of the path exists.
std::string MountPointOf(const std::string& path);
// Bytes available to the calling user and total bytes of the filesystem at `path`.
bool Space(const std::string& path, int64_t& freeBytes, int64_t& totalBytes);

} // namespace ostrolen::disk
