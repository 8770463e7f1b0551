// `ostrolen-tool backup ...`: the administrators' view of the agent's backups.
#include "backup/BackupTool.hpp"
#include "tool/ToolCommands.hpp"

#include <string>
#include <vector>

namespace {

// The copy gives each argument a writable buffer for the char* array. It lives until the call
// returns. av holds exactly args.size() pointers and no terminating null entry.
int Run(const std::vector<std::string>& args) {
    std::vector<std::string> a = args;
    std::vector<char*> av;
    for (auto& s : a)
        av.push_back(s.data());
    return ostrolen::BackupToolMain(static_cast<int>(av.size()), av.data());
}

// Registered at static initialization; the usage text names the three forms BackupToolMain
// accepts.
const ostrolen::tool::ToolCommandRegistrar kBackup(
    {"backup",
     "inspect FILE|DIR [--key-file F] [--key KEY] [--password PW] | "
     "verify FILE|DIR [--key-file F] [--key KEY] [--password PW] | "
     "restore FILE --dbname DB [--jobs N] [--key-file F] [--key KEY] [--password PW] [-- PG_RESTORE_ARGS...]",
     "look into, verify or restore a backup the agent wrote", Run});

} // namespace
