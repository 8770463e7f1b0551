// Whole-backup benchmark driver: makes the agent's type-2 logical backup of one database
// with the toolkit exactly as the backup task configures it (dump job in batches of
// POCETFIREM companies, zip with the built-in password, AES layer written beside the target
// and renamed into place), and reports the wall time and this process's peak memory.
//
//   ostrolen-backup-bench DATABASE TARGET [BATCHSIZE]
// Connection settings come from PGHOST, PGPORT, PGUSER and PGPASSWORD.
#include "backup/BackupFile.hpp"
#include "backup/OVDump.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/TempFile.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

using namespace ostrolen;

static std::string Env(const char* k, const char* def = "") {
    const char* v = std::getenv(k);
    return v ? v : def;
}

static long PeakKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: ostrolen-backup-bench DATABASE TARGET [BATCHSIZE]\n";
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    TOVConnection conn;
    conn.SetServer(Env("PGHOST", "127.0.0.1"));
    conn.SetPort(std::stoi(Env("PGPORT", "5432")));
    conn.SetUsername(Env("PGUSER", "velmoran"));
    conn.SetPassword(Env("PGPASSWORD"));
    conn.SetDatabase(argv[1]);
    conn.Connect();
    TOVDump d;
    d.SetConnection(&conn);
    d.SetBatchSize(argc > 3 ? std::stoi(argv[3]) : 10);
    d.SetBackupType(ovbtDatabase);
    d.SetDatabase(conn.Database());
    d.SetCreateBeforeRestore(true);
    d.SetBlobs(true);
    d.SetRole("velmoran");
    d.SetFormat(dfCustom);
    d.SetPassword(kBackupZipPassword);
    d.SetZip(true);
    TempFile archive{""};
    d.SetFileName(archive.Path());
    d.SetUserComment("Agent;" + conn.Database() + ";;bench;(64bit)");
    std::string errors;
    d.OnError = [&](TPGBinBase&, const std::string& m) { errors += m; };
    std::chrono::steady_clock::time_point lastDump = start;
    d.AfterDump = [&](TPGBinBase&) { lastDump = std::chrono::steady_clock::now(); };
    bool ok = d.Execute();
    auto dumped = std::chrono::steady_clock::now();
    if (ok) WriteEncryptedBackup(archive.Path(), argv[2]);
    auto end = std::chrono::steady_clock::now();
    std::cout << "ok=" << ok << " total_s=" << std::chrono::duration<double>(end - start).count()
              << " dump_zip_s=" << std::chrono::duration<double>(dumped - start).count()
              << " after_last_pg_dump_s=" << std::chrono::duration<double>(dumped - lastDump).count()
              << " aes_s=" << std::chrono::duration<double>(end - dumped).count() << " peak_kb=" << PeakKb()
              << "\n";
    if (!ok) std::cerr << errors;
    return ok ? 0 : 1;
}
