// Whole-backup benchmark driver: makes the agent's type-2 logical backup of one database
// with the toolkit exactly as the backup task configures it (dump job in batches of BATCHSIZE
// companies, JOBS batches dumping at once, the encrypted file written in one pass beside the
// target and renamed into place), and reports the wall time, where it went and this process's
// peak memory.
//
//   ostrolen-backup-bench DATABASE TARGET [BATCHSIZE [JOBS]]
// Connection settings come from PGHOST, PGPORT, PGUSER and PGPASSWORD.
#include "BenchSession.hpp"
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

static long PeakKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: ostrolen-backup-bench DATABASE TARGET [BATCHSIZE [JOBS]]\n";
        return 2;
    }
    auto start = std::chrono::steady_clock::now();
    TOVConnection conn;
    bench::PointAtBenchServer(conn, argv[1], "velmoran");
    conn.Connect();
    TOVDump d;
    d.SetConnection(&conn);
    d.SetBatchSize(argc > 3 ? std::stoi(argv[3]) : 10);
    if (argc > 4) d.SetJobs(std::stoi(argv[4]));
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
    d.SetPackedTarget(argv[2]);
    d.SetUserComment("Agent;" + conn.Database() + ";;bench;(64bit)");
    std::string errors;
    d.OnError = [&](TPGBinBase&, const std::string& m) { errors += m; };
    bool ok = d.Execute();
    if (ok) d.CommitPackedTarget();
    auto end = std::chrono::steady_clock::now();
    const auto& p = d.PackedProfile();
    std::cout << "ok=" << ok << " total_s=" << std::chrono::duration<double>(end - start).count()
              << " dump_s=" << p.Dump << " wait_s=" << p.Wait << " pack_s=" << p.Pack << " sync_s=" << p.Sync
              << " dumped=" << p.Dumped << " bytes=" << p.Bytes << " spooled=" << p.Spooled
              << " peak_kb=" << PeakKb() << "\n";
    if (!ok) std::cerr << errors;
    return ok ? 0 : 1;
}
