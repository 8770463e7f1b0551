// `ostrolen-tool backup ...`: the administrators' view of the agent's backups.
#include "backup/BackupTool.hpp"

int BackupCommand(int argc, char** argv) {
    return ostrolen::BackupToolMain(argc, argv);
}
