#pragma once
// Earlier backups kept beside the target: TARGET.1 is the previous backup, TARGET.2 the one
// before, and so on. Files and base backup directories alike.
#include <string>
#include <vector>

namespace ostrolen {

// The name of generation k of aTarget (aTarget + "." + k).
std::string GenerationPath(const std::string& aTarget, int k);

// Makes room for a new backup at aTarget, keeping aKeep earlier ones: TARGET.(aKeep-1)
// becomes TARGET.aKeep (the oldest beyond aKeep goes), ..., TARGET.1 becomes TARGET.2, and
// the current TARGET becomes TARGET.1. A file stays at TARGET too (as a second name of
// TARGET.1) until the new one is renamed over it, so there is always a backup at TARGET; a
// directory is moved. Every rename stays within the directory, which is synced afterwards.
// Nothing happens for aKeep < 1 or when there is nothing at aTarget. A failure raises and
// names the step; the generations not yet moved stay where they are, every one readable.
void RotateGenerations(const std::string& aTarget, int aKeep);

// The generations present beside aTarget, in order (TARGET.1, TARGET.2, ...), also those
// beyond a gap that a failed rotation left.
std::vector<std::string> ListGenerations(const std::string& aTarget);

} // namespace ostrolen
