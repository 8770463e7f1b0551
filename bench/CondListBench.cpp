// Condition-list benchmark driver of bench/condlist.sh against the cluster named by the libpq
// environment (PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE).
//   ostrolen-condlist-bench [ROWS...]
// For each size and 1 %, 10 % and 50 % matching rows: BelongsTo over every record (first pass
// and cached), a full First -> Next walk against the time to open the query, marking 1,000
// records with AddRecord and unmarking them again with RemoveRecord.
#include "BenchSession.hpp"
#include "dbaccess/OVCondList.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace ostrolen;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty()) sizes = {10000, 100000, 200000};
    TOVConnection c;
    bench::PointAtBenchServer(c, bench::Env("PGDATABASE", "postgres"));
    c.Connect();
    std::printf("%8s %5s %10s %14s %14s %10s %10s %12s %9s %9s %12s\n", "rows", "match", "open ms",
                "BelongsTo/s 1st", "BelongsTo/s 2nd", "walk ms", "walk/open", "1000 Add ms", "ms/mark 1-100",
                "ms/mark 901-1000", "1000 Remove ms");
    for (int rows : sizes) {
        c.SQL_execute("drop table if exists bench_condlist; create table bench_condlist (id int primary key, "
                      "g int, kod text, castka numeric(12,2))");
        c.SQL_execute("insert into bench_condlist select g, g * 7919 % 100, 'K' || (g % 1000), "
                      "(g * 7919 % 100000) / 100.0 from generate_series(1, " +
                      std::to_string(rows) + ") g order by random()");
        c.SQL_execute("vacuum analyze bench_condlist");
        for (int pct : {1, 10, 50}) {
            TOVQuery q(&c);
            q.SetCommandType(ovdsctQuery);
            q.SetCommandText("select * from bench_condlist order by kod, id");
            q.SetKeyFields("ID");
            auto t0 = Clock::now();
            q.Open();
            const double openMs = Ms(t0, Clock::now());
            TOVCondList& list = CondListOf(q);
            list.Add("g < " + std::to_string(pct), cbAND);

            double rate[2];
            for (int pass = 0; pass < 2; ++pass) {
                int hits = 0;
                t0 = Clock::now();
                for (q.First(); !q.Eof(); q.Next())
                    hits += list.BelongsTo();
                rate[pass] = rows / (Ms(t0, Clock::now()) / 1000.0);
                (void)hits;
            }

            list.Reset(false);
            t0 = Clock::now();
            int visited = 0;
            for (bool ok = list.First(); ok; ok = list.Next())
                ++visited;
            const double walkMs = Ms(t0, Clock::now());

            // Each mark changes the list; the mark brings the list's knowledge of the matching
            // rows up to date itself, so the cost per mark should not grow with the marks made.
            list.Clear();
            t0 = Clock::now();
            const int step = rows >= 1000 ? rows / 1000 : 1;
            double first100 = 0, last100 = 0;
            int marks = 0;
            std::vector<int> marked;
            for (int r = 1; r <= rows && marks < 1000; r += step, ++marks) {
                const auto m0 = Clock::now();
                q.SetRecNo(r);
                list.AddRecord();
                const double ms = Ms(m0, Clock::now());
                if (marks < 100) first100 += ms;
                if (marks >= 900) last100 += ms;
                marked.push_back(r);
            }
            const double addMs = Ms(t0, Clock::now());
            // Unmarking: each takes its mark away and asks the server once whether the record
            // still matches otherwise.
            t0 = Clock::now();
            for (int r : marked) {
                q.SetRecNo(r);
                list.RemoveRecord();
            }
            const double removeMs = Ms(t0, Clock::now());
            std::printf("%8d %4d%% %10.1f %14.0f %14.0f %10.1f %10.2f %12.1f %9.2f %9.2f %12.1f\n", rows, pct,
                        openMs, rate[0], rate[1], walkMs, walkMs / openMs, addMs, first100 / 100,
                        last100 / 100, removeMs);
            std::fflush(stdout);
        }
    }
    c.SQL_execute("drop table if exists bench_condlist");
    return 0;
}
