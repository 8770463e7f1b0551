// The parts of the backup toolkit that talk to the connection: locating the client programs
// by the server's version, the connection values of the command lines, and the schema list.
#include "backup/OVDump.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Debug.hpp"
#include "platform/Exception.hpp"
#include "platform/Paths.hpp"
#include "platform/PgInstallations.hpp"
#include "platform/Process.hpp"
#include "platform/ScopeExit.hpp"

#include <libpq-fe.h>
#include <unistd.h>

namespace ostrolen {

namespace {

// The client programs count in a directory only where nobody but root or the agent's user can
// have put them (the reason for passing them over goes to the debug output).
bool HasClientPrograms(const std::string& dir) {
    for (const char* p : {"pg_dump", "pg_restore", "psql"}) {
        std::string why;
        if (!TrustedProgram(dir, std::string(p) + PgExeSuffix, &why)) {
            if (!why.empty()) DebugOutput(why);
            return false;
        }
    }
    return true;
}

std::string CurrentDir() {
    char buf[4096];
    if (!::getcwd(buf, sizeof buf)) return {};
    std::string d = buf;
    if (d.back() != '/') d += '/';
    return d;
}

} // namespace

void TPGBinBase::Init(TOVConnection* aConnection) {
    if (FInitDone) return;
    // Programs found in the current directory or beside the agent are started by bare name
    // (the runner looks there first); otherwise the installed versions are scanned.
    if (HasClientPrograms(CurrentDir()) || HasClientPrograms(paths::ProgramDir())) {
        FPostgrex64 = true;
    } else {
        uint32_t verSrv = 0;
        if (aConnection && aConnection->Connected())
            verSrv = VersionToCardinal(LeadingVersion(aConnection->ServerVersion()));
        std::string base;
        if (ScanInstallations(ListPgInstallations(), verSrv, 0, base) != 0) {
            FPostgrex64 = true;
            FDefBinPath = base;
        }
    }
    if (!FDefBinPath.empty()) {
        if (FDefBinPath.back() != paths::PathDelim) FDefBinPath += paths::PathDelim;
        FDefBinPath += std::string("bin") + paths::PathDelim;
    }
    FInitDone = true;
}

std::string TPGBinBase::ConnectionHost() const {
    return FConnection ? FConnection->Server() : std::string();
}
int TPGBinBase::ConnectionPort() const {
    return FConnection ? FConnection->Port() : 0;
}
std::string TPGBinBase::ConnectionUser() const {
    return FConnection ? FConnection->Username() : std::string();
}
std::string TPGBinBase::ConnectionPassword() const {
    return FConnection ? FConnection->Password() : std::string();
}

const std::vector<std::string>& TOVDumpBase::AllSchemas() {
    if (!FAllSchemas.empty()) return FAllSchemas;
    if (!FSchemas.empty()) {
        FAllSchemas = FSchemas;
        return FAllSchemas;
    }
    if (!FConnection) throw Exception("Chybí připojení k databázi pro seznam firem");
    TOVConnection& c = *FConnection;
    bool wasConnected = c.Connected();
    std::string oldDb = c.Database();
    bool switchDb = !FDatabase.empty() && FDatabase != oldDb;
    // Put the connection back as it was, also after an error.
    const ScopeExit restore([&] {
        try {
            if (switchDb) {
                c.Disconnect();
                c.SetDatabase(oldDb);
            }
            if (wasConnected && !c.Connected()) c.Connect();
            if (!wasConnected && c.Connected()) c.Disconnect();
        } catch (...) {
            // Runs while leaving the scope, possibly with an error on its way: a connection
            // that cannot be put back stays as it is, and its next use reports why.
        }
    });
    if (switchDb) {
        if (c.Connected()) c.Disconnect();
        c.SetDatabase(FDatabase);
    }
    if (!c.Connected()) c.Connect();
    auto res =
        c.Execute("SELECT nspname FROM pg_catalog.pg_namespace WHERE nspname <> 'information_schema' AND "
                  "nspname <> 'public' AND substring(nspname FROM 1 FOR 3) <> 'pg_' ORDER BY nspname",
                  {});
    std::vector<std::string> list;
    for (int r = 0; r < PQntuples(res.get()); ++r)
        list.emplace_back(PQgetvalue(res.get(), r, 0));
    FAllSchemas = std::move(list);
    return FAllSchemas;
}

} // namespace ostrolen
