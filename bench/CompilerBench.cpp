// Throughput of the SQL analyzer: a corpus of realistic statements, and statements of 10 KB and
// 1 MB of two shapes (many union members; one long IN list). The time per byte of the large
// statements should stay close to that of the small ones: no work grows faster than the text.
#include "dbaccess/OVCompiler.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace ostrolen;

namespace {

// One realistic SELECT block of a suite query; i varies the names and literals.
std::string Block(int i) {
    const std::string n = std::to_string(i);
    // The text mixes a line comment ending at its newline, a typed date literal, a non-ASCII
    // string literal and correlated subqueries; i appears in schema names and literals, so no two
    // blocks are equal.
    return "select f.id, f.cislo, f.datum, p.mnozstvi * p.cena as castka, "
           "coalesce((select sum(u.castka) from uhrady u where u.faktura = f.id), 0) as uhrazeno, "
           "(select max(d.datum) from doklady d where d.faktura = f.id and d.typ in (1, 2, 3)) as posledni "
           "from firma" +
           n +
           ".faktury f "
           "join firma" +
           n +
           ".polozky p on f.id = p.faktura "
           "left outer join firma" +
           n +
           ".sklad s on s.kod = p.kod "
           "where f.datum >= date'2024-01-01' and f.stav <> 'STORNO' -- jen platné\n"
           "  and (f.odberatel = " +
           n + " or f.odberatel in (select o.id from odberatele o where o.skupina = 'Č" + n +
           "')) "
           "group by f.id, f.cislo, f.datum, p.mnozstvi, p.cena having sum(p.mnozstvi) > 0";
}

// Twenty rounds of four shapes give 80 statements: an ordered block with a two-number limit, a
// parenthesised union with except, a 200-value IN list, and natural, cross and using joins with a
// quoted non-ASCII name.
std::vector<std::string> Corpus() {
    std::vector<std::string> c;
    for (int i = 0; i < 20; ++i) {
        c.push_back(Block(i) + " order by f.datum desc nulls last, f.cislo limit 100, 50");
        c.push_back("(" + Block(i) + ") union all (" + Block(i + 1) + ") except select * from archiv" +
                    std::to_string(i) + " order by 1");
        std::string in = "select a.*, b.nazev from adresy a, banky b where a.banka = b.id and a.id in (";
        // Values run k * 7 + i, e.g. 0, 7, 14 ... 1393 in round 0.
        for (int k = 0; k < 200; ++k)
            in += (k ? ", " : "") + std::to_string(k * 7 + i);
        c.push_back(in + ") and not a.zruseno order by a.id");
        c.push_back("select x.a, y.b, z.c from t1 x natural join t2 y cross join t3 z join t4 w using (id) "
                    "where exists (select 1 from t5 where t5.id = x.id) and x.\"Název\" like 'A%'");
    }
    return c;
}

std::string UnionOf(std::size_t bytes) {
    // Whole blocks are appended until the size is reached, so the text overshoots bytes by less
    // than one block and its separator.
    std::string s;
    for (int i = 0; s.size() < bytes; ++i)
        s += (i ? " union all " : "") + Block(i);
    return s;
}

std::string LongInList(std::size_t bytes) {
    std::string s = "select id, nazev from polozky where stav = 'A' and id in (";
    // Numbers start at 100000 so every item stays six digits: 1 << 20 bytes takes about 131,000
    // items of eight bytes with their separator.
    for (int i = 0; s.size() < bytes; ++i)
        s += (i ? ", " : "") + std::to_string(100000 + i);
    return s + ") order by nazev";
}

// The byte total is taken once, outside the timed loop; a fresh TPgCompiler per statement puts its
// construction in the measured time, and DoNotOptimize keeps the query result from being
// discarded.
void Run(benchmark::State& state, const std::vector<std::string>& statements) {
    std::size_t bytes = 0;
    for (const auto& s : statements)
        bytes += s.size();
    for (auto _ : state) {
        for (const auto& s : statements) {
            TPgCompiler c;
            c.SetCmd(s);
            c.Compile(false);
            benchmark::DoNotOptimize(c.Query());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    // kIsRate divides bytes by elapsed time and kInvert turns that into seconds per byte, shown
    // with 1000-based prefixes, so 3n reads as 3 ns per byte.
    state.counters["ns/byte"] = benchmark::Counter(
        static_cast<double>(bytes) * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::kIs1000);
}

void BM_Corpus(benchmark::State& state) {
    Run(state, Corpus());
}
void BM_UnionMembers(benchmark::State& state) {
    Run(state, {UnionOf(static_cast<std::size_t>(state.range(0)))});
}
void BM_LongInList(benchmark::State& state) {
    Run(state, {LongInList(static_cast<std::size_t>(state.range(0)))});
}

} // namespace

BENCHMARK(BM_Corpus)->Unit(benchmark::kMillisecond);
// 10 << 10 is 10,240 bytes and 1 << 20 is 1,048,576, the 10 KB and 1 MB sizes.
BENCHMARK(BM_UnionMembers)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LongInList)->Arg(10 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
