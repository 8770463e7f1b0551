// Record-signing benchmark driver of bench/sign.sh: signs every row of a generated table
// (hash, RSA signature, UPDATE of the row) and then verifies every row (reading the block,
// parsing the certificate, hashing the record, RSA verification).
//   ostrolen-sign-bench DBNAME PFX PASSWORD ROWS
// Server, port and user come from libpq's environment.
#include "crypto/Certificate.hpp"
#include "dbaccess/OVQuery.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

using namespace ostrolen;

namespace {
double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}
// CPU time of this process: on a shared machine the wall clock also counts the time other
// processes held the core.
double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
} // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: ostrolen-sign-bench DBNAME PFX PASSWORD ROWS\n");
        return 2;
    }
    const int rows = std::atoi(argv[4]);
    try {
        TOVConnection conn;
        conn.SetDatabase(argv[1]);
        conn.Connect();
        conn.SQL_execute("drop table if exists sign_bench; create table sign_bench (id int primary key, "
                         "cislo varchar(20), datum date, castka numeric(14,2), popis text, podpis bytea)");
        conn.SQL_execute(
            "insert into sign_bench select g, 'FV-' || g, date '2024-01-01' + g % 365, g * 1.25, "
            "'Položka dokladu číslo ' || g from generate_series(1, " +
            std::to_string(rows) + ") g");
        TCertificate cert;
        cert.Open(argv[2], argv[3]);

        TOVQuery q(&conn);
        q.SetCommandType(ovdsctQuery);
        q.SetCommandText("select * from sign_bench order by id");
        q.SetSignTargetFieldName("podpis");
        q.Open();
        auto t0 = std::chrono::steady_clock::now();
        for (q.First(); !q.Eof(); q.Next())
            q.SignRecord(cert);
        const double sign = Seconds(t0);

        t0 = std::chrono::steady_clock::now();
        q.Close();
        q.Open();
        const double fetch = Seconds(t0);
        int ok = 0;
        t0 = std::chrono::steady_clock::now();
        const double cpu0 = CpuSeconds();
        for (q.First(); !q.Eof(); q.Next())
            ok += q.VerifyRecordSignature() == TOVQuery::rssOK;
        const double verifyCpu = CpuSeconds() - cpu0;
        const double verify = Seconds(t0);
        std::printf("rows=%d signed_per_s=%.0f verified_per_s=%.0f verified_per_cpu_s=%.0f "
                    "verified_per_s_with_fetch=%.0f ok=%d\n",
                    rows, rows / sign, rows / verify, rows / verifyCpu, rows / (verify + fetch), ok);
        conn.SQL_execute("drop table sign_bench");
        return ok == rows ? 0 : 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ostrolen-sign-bench: %s\n", e.what());
        return 1;
    }
}
