// Query benchmark driver of bench/query.sh: a 200,000-row query against the cluster named by
// the libpq environment (PGHOST, PGPORT, PGUSER, PGPASSWORD, PGDATABASE).
//   ostrolen-query-bench [ROWS]
// Prints the time to open, the keyed Locate rate once the index is built, and a filter change
// with its relocation as a ratio to a plain reopen.
#include "BenchSession.hpp"
#include "dbaccess/OVQuery.hpp"

#include <algorithm>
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

template <class F> double BestOf(int n, F f) {
    std::vector<double> t;
    for (int i = 0; i < n; ++i) {
        const auto a = Clock::now();
        f();
        t.push_back(Ms(a, Clock::now()));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2]; // the median
}

} // namespace

int main(int argc, char** argv) {
    const int rows = argc > 1 ? std::atoi(argv[1]) : 200000;
    TOVConnection c;
    bench::PointAtBenchServer(c, bench::Env("PGDATABASE", "postgres"));
    c.Connect();
    c.SQL_execute("drop table if exists bench_query; create table bench_query (id int primary key, kod text, "
                  "castka numeric(12,2), datum date, popis text)");
    c.SQL_execute("insert into bench_query select g, 'K' || (g % 1000), (g * 7919 % 100000) / 100.0, "
                  "date '2020-01-01' + g % 1500, md5(g::text) from generate_series(1, " +
                  std::to_string(rows) + ") g");
    c.SQL_execute("vacuum analyze bench_query");

    TOVQuery q(&c);
    q.SetCommandType(ovdsctQuery);
    q.SetCommandText("select * from bench_query");
    q.SetPrimaryKey("ID");
    q.Open();
    q.Close();
    const double open = BestOf(5, [&] {
        q.Open();
        q.Close();
    });
    q.Open();
    std::printf("query bench: %d rows, open %.1f ms (median of 5)\n", q.RecordCount(), open);

    // Keyed Locate: the first search scans, the second builds the index, then lookups.
    const auto a = Clock::now();
    q.Locate("ID", Variant(rows / 2), TLocateOptions());
    const auto b = Clock::now();
    q.Locate("ID", Variant(rows / 3), TLocateOptions());
    const auto i = Clock::now();
    const int calls = 1000000;
    unsigned x = 12345;
    int found = 0;
    for (int k = 0; k < calls; ++k) {
        x = x * 1103515245u + 12345u;
        found +=
            q.Locate("ID", Variant(static_cast<int>(x % static_cast<unsigned>(rows)) + 1), TLocateOptions());
    }
    const auto e = Clock::now();
    std::printf(
        "query bench: Locate scan %.2f ms, index build %.1f ms, %.0f keyed Locate calls/s (%d found)\n",
        Ms(a, b), Ms(b, i), calls / (Ms(i, e) / 1000.0), found);

    // A filter change with its relocation against a plain reopen under the same filter.
    q.Locate("ID", Variant(rows - 10), TLocateOptions());
    bool flip = false;
    const double change = BestOf(7, [&] {
        flip = !flip;
        q.SetFilter(flip ? "id > 0" : "id > -1");
        q.SetFiltered(true);
    });
    const int at = q.FieldByName("ID").AsInteger();
    const double reopen = BestOf(7, [&] {
        q.Close();
        q.Open();
    });
    std::printf("query bench: filter change with relocation %.1f ms, plain reopen %.1f ms, ratio %.2f "
                "(back on id %d)\n",
                change, reopen, change / reopen, at);
    c.SQL_execute("drop table bench_query");
    return at == rows - 10 ? 0 : 1;
}
