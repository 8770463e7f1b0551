/*
 * Implements the query model's lists, lookups and join-tree upkeep: lists are created on first
 * use, index setters append when the index is past the end, and names are matched
 * case-insensitively. A join node holds its sides twice: as owned subtrees (GTable) and as
 * base-table pointers (Table). Each base table lists the joins touching it in FJoin, and these
 * lists form the join graph. DeleteJoin uses both views: it unlinks a join from the graph,
 * dissolves the FROM tree that held it into a pool, and BuildJoin regrows trees from each former
 * side, so the tree follows the graph again.
 */
#include "dbaccess/OVCompilerDefs.hpp"

#include "platform/Utf8.hpp"

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace ostrolen {

namespace {

// Only the sign is checked here; the upper bound is left to each caller (append, vector::at or a
// size test).
std::size_t CheckedIndex(std::int32_t Index) {
    if (Index < 0) throw std::out_of_range("list index out of bounds");
    return static_cast<std::size_t>(Index);
}

// The item at Index, or a new one appended when Index is not below the count.
template <class T> T* GetOrAppend(std::vector<std::unique_ptr<T>>& list, std::int32_t Index) {
    // An index past the end appends a single item, not items up to Index: with 2 items, Index 5
    // returns a new item at position 2, so the result need not sit at Index.
    std::size_t i = CheckedIndex(Index);
    if (i < list.size()) return list[i].get();
    list.push_back(std::make_unique<T>());
    return list.back().get();
}

// Only the first occurrence of j is removed.
void RemoveRef(std::vector<TJoin*>& list, const TJoin* j) {
    auto it = std::find(list.begin(), list.end(), j);
    if (it != list.end()) list.erase(it);
}

} // namespace

TJoinFlags::TJoinFlags(std::initializer_list<TSQLToken> flags) {
    for (TSQLToken t : flags)
        Include(t);
}

// The byte-wise fast path is taken only when both strings have the same length and every compared
// byte is ASCII. A byte of 0x80 or above, or a length difference, falls through to comparing
// utf8::Upper of both, because upper-casing can change byte lengths. "abc" and "ABC" are settled
// in the loop; "abc" and "abcd" go to the Upper comparison and differ.
bool SameText(const std::string& a, const std::string& b) {
    bool ascii = true;
    if (a.size() == b.size()) {
        bool equal = true;
        for (std::size_t i = 0; i < a.size(); ++i) {
            unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
            if (x >= 0x80 || y >= 0x80) {
                ascii = false;
                break;
            }
            if (x != y && std::toupper(x) != std::toupper(y)) {
                equal = false;
                break;
            }
        }
        if (ascii) return equal;
    }
    return utf8::Upper(a) == utf8::Upper(b);
}

// ---------------------------------------------------------------------------------------------
// TGTable and descendants

std::string TGTable::GetAlias(std::int32_t Index) const {
    // When this item carries the number, a base table answers with AliasName() and any other item
    // with Alias. Otherwise the search descends: the join destination before the source, FROM
    // items in order, and only the first member of a query expression. An empty result means not
    // found.
    if (TableNO == Index) {
        if (auto t = dynamic_cast<const TDBTable*>(this)) return t->AliasName();
        return Alias;
    }
    if (auto j = dynamic_cast<const TJoin*>(this)) {
        std::string r = j->DstTable.GTable ? j->DstTable.GTable->GetAlias(Index) : std::string();
        if (r.empty() && j->SrcTable.GTable) r = j->SrcTable.GTable->GetAlias(Index);
        return r;
    }
    if (auto s = dynamic_cast<const TSelect*>(this)) {
        for (const auto& f : s->FFrom) {
            if (!f) continue;
            std::string r = f->GetAlias(Index);
            if (!r.empty()) return r;
        }
        return {};
    }
    if (auto q = dynamic_cast<const TQueryExpr*>(this)) {
        if (!q->FSelects.empty() && q->FSelects.front()) return q->FSelects.front()->GetAlias(Index);
        return {};
    }
    return {};
}

// Identity only; TJoin below also searches both of its sides.
bool TGTable::FindTable(const TGTable* Table) const {
    return Table == this;
}

bool TJoin::FindTable(const TGTable* Table) const {
    if (Table == this) return true;
    return (DstTable.GTable && DstTable.GTable->FindTable(Table)) ||
           (SrcTable.GTable && SrcTable.GTable->FindTable(Table));
}

// Follows the master side down: with stDstMaster the source is taken, otherwise the destination,
// repeating through nested joins until a non-join item is reached.
TGTable* TJoin::GetRootTable() const {
    TGTable* t = JoinType.Contains(stDstMaster) ? SrcTable.GTable.get() : DstTable.GTable.get();
    if (auto j = dynamic_cast<TJoin*>(t)) return j->GetRootTable();
    return t;
}

void TUQuery::SetUnion(TQueryAssoc AAssoc, bool AAll, bool ACorresp, const std::string& ABy) {
    Assoc = AAssoc;
    All = AAll;
    Corresp = ACorresp;
    By = ABy;
}

// ---------------------------------------------------------------------------------------------
// TQRObject, TConds, TCond

std::vector<std::unique_ptr<TColumnQuery>>& TQRObject::Queries() {
    // QueryCount reports 0 without allocating the list.
    if (!FQuery) FQuery = std::make_unique<std::vector<std::unique_ptr<TColumnQuery>>>();
    return *FQuery;
}

std::int32_t TQRObject::QueryCount() const {
    return FQuery ? static_cast<std::int32_t>(FQuery->size()) : 0;
}

TColumnQuery* TQRObject::AddQuery() {
    Queries().push_back(std::make_unique<TColumnQuery>());
    // The second Queries() call finds the list created by the first.
    return Queries().back().get();
}

TColumnQuery* TQRObject::GetQuery(std::int32_t Index) {
    return GetOrAppend(Queries(), Index);
}

TCond* TConds::GetCond(std::int32_t Index) {
    return GetOrAppend(FItems, Index);
}

TCond* TConds::AddCond() {
    FItems.push_back(std::make_unique<TCond>());
    return FItems.back().get();
}

void TConds::SetCond(std::int32_t Index, const std::string& AExpr, TAndOr AAssoc) {
    TCond* c = GetCond(Index);
    c->Expr = AExpr;
    c->Assoc = AAssoc;
}

// Ownership passes to the caller; nullptr leaves the list unchanged when ACond is not a direct
// member.
std::unique_ptr<TCond> TConds::Extract(TCond* ACond) {
    auto it = std::find_if(FItems.begin(), FItems.end(), [&](const auto& p) { return p.get() == ACond; });
    if (it == FItems.end()) return nullptr;
    std::unique_ptr<TCond> c = std::move(*it);
    FItems.erase(it);
    return c;
}

// The extracted condition is freed as the returned pointer is discarded. A condition not in the
// list changes nothing. When one condition remains, its Assoc is cleared, and a lone group is
// replaced by its members with their own Assoc values. For "(a OR b) AND c", removing c leaves a
// and b at top level, still joined by OR.
void TConds::Remove(TCond* ACond) {
    if (!Extract(ACond)) return;
    if (FItems.size() != 1) return;
    TCond* last = FItems.front().get();
    last->Assoc = stNone;
    if (last->SubCondCount() > 0) {
        // Never leave a list that is a single bracketed group: take its members up.
        std::unique_ptr<TCond> group = std::move(FItems.front());
        FItems.erase(FItems.begin());
        for (auto& sub : group->FSubCond->FItems)
            FItems.push_back(std::move(sub));
    }
}

// Every item but the last must carry stAND; the last item's Assoc is not looked at, and lists of 0
// or 1 items count as AND-only.
bool TConds::OnlyAndConds() const {
    if (FItems.size() < 2) return true;
    for (std::size_t i = 0; i + 1 < FItems.size(); ++i)
        if (FItems[i]->Assoc != stAND) return false;
    return true;
}

TConds& TCond::GetSubCond() {
    if (!FSubCond) FSubCond = std::make_unique<TConds>();
    return *FSubCond;
}

// ---------------------------------------------------------------------------------------------
// TSelect

TQColumn* TSelect::AddColumn() {
    FSelect.push_back(std::make_unique<TQColumn>());
    return FSelect.back().get();
}

TQColumn* TSelect::GetColumn(std::int32_t Index) {
    return GetOrAppend(FSelect, Index);
}

// A column is aliased or receives an INTO target, never both: each setter clears the other field.
void TSelect::SetColumn(std::int32_t Index, const std::string& SelExpr, const std::string& AAlias) {
    TQColumn* c = GetColumn(Index);
    c->Expr = SelExpr;
    c->Into.clear();
    c->Alias = AAlias;
}

void TSelect::SetColumnInto(std::int32_t Index, const std::string& SelExpr, const std::string& Into) {
    TQColumn* c = GetColumn(Index);
    c->Expr = SelExpr;
    c->Into = Into;
    c->Alias.clear();
}

// Index must name an existing item: a negative one throws from CheckedIndex, one past the end from
// at(). The previous item is handed back to the caller, not freed.
std::unique_ptr<TGTable> TSelect::SetFrom(std::int32_t Index, std::unique_ptr<TGTable> Table) {
    std::unique_ptr<TGTable>& slot = FFrom.at(CheckedIndex(Index));
    std::swap(slot, Table);
    return Table;
}

TGTable* TSelect::AddFrom(std::unique_ptr<TGTable> Table) {
    FFrom.push_back(std::move(Table));
    return FFrom.back().get();
}

TQueryExpr* TSelect::AddQueryExpr() {
    auto q = std::make_unique<TQueryExpr>();
    TQueryExpr* r = q.get();
    FFrom.push_back(std::move(q));
    return r;
}

// Only top-level FROM items are searched, not the insides of joins; nullptr when Table is not one.
std::unique_ptr<TGTable> TSelect::RemoveFrom(const TGTable* Table) {
    auto it = std::find_if(FFrom.begin(), FFrom.end(), [&](const auto& p) { return p.get() == Table; });
    if (it == FFrom.end()) return nullptr;
    std::unique_ptr<TGTable> t = std::move(*it);
    FFrom.erase(it);
    return t;
}

TConds& TSelect::Where() {
    if (!FWhere) FWhere = std::make_unique<TConds>();
    return *FWhere;
}

TConds& TSelect::Having() {
    if (!FHaving) FHaving = std::make_unique<TConds>();
    return *FHaving;
}

std::vector<std::string>& TSelect::Groups() {
    if (!FGroupBy) FGroupBy = std::make_unique<std::vector<std::string>>();
    return *FGroupBy;
}

// As with GetOrAppend, an index past the end appends one value.
void TSelect::SetGroup(std::int32_t Index, const std::string& Value) {
    std::size_t i = CheckedIndex(Index);
    auto& g = Groups();
    if (i < g.size())
        g[i] = Value;
    else
        g.push_back(Value);
}

// Returns the top-level FROM item whose tree contains Table by identity.
TGTable* TSelect::FindRoot(const TGTable* Table) const {
    for (const auto& f : FFrom)
        if (f && f->FindTable(Table)) return f.get();
    return nullptr;
}

TGTable* TSelect::FindRoot(const std::string& AliasName) const {
    for (const auto& f : FFrom)
        if (f && FindTable(AliasName, f.get())) return f.get();
    return nullptr;
}

// Alias is tried first, then the name of a base table, so an unaliased table is found by its name.
// The destination side is searched before the source. Items that are neither base tables nor joins
// match by Alias only.
TGTable* TSelect::FindTable(const std::string& AliasName, TGTable* Table) {
    if (!Table) return nullptr;
    if (SameText(Table->Alias, AliasName)) return Table;
    if (auto t = dynamic_cast<TDBTable*>(Table); t && SameText(t->Name, AliasName)) return Table;
    if (auto j = dynamic_cast<TJoin*>(Table)) {
        if (TGTable* r = FindTable(AliasName, j->DstTable.GTable.get())) return r;
        return FindTable(AliasName, j->SrcTable.GTable.get());
    }
    return nullptr;
}

TGTable* TSelect::FindTable(const std::string& AliasName) const {
    for (const auto& f : FFrom)
        if (TGTable* r = FindTable(AliasName, f.get())) return r;
    return nullptr;
}

namespace {
// Name and alias must both match; only base tables are returned, searched through joins, while
// other items are skipped.
TDBTable* FindNamed(TGTable* t, const std::string& AName, const std::string& AAlias) {
    if (!t) return nullptr;
    if (auto d = dynamic_cast<TDBTable*>(t)) {
        if (SameText(d->Name, AName) && SameText(d->Alias, AAlias)) return d;
        return nullptr;
    }
    if (auto j = dynamic_cast<TJoin*>(t)) {
        if (TDBTable* r = FindNamed(j->DstTable.GTable.get(), AName, AAlias)) return r;
        return FindNamed(j->SrcTable.GTable.get(), AName, AAlias);
    }
    return nullptr;
}

// A join counts as part of the graph while either of its base tables still lists it in FJoin.
bool InGraph(const TJoin* j) {
    auto listed = [j](const TGTable* t) {
        return t && std::find(t->FJoin.begin(), t->FJoin.end(), j) != t->FJoin.end();
    };
    return listed(j->DstTable.Table) || listed(j->SrcTable.Table);
}

// Takes Item out of Pool. A join taken out gives its sides back to the pool first, so that the
// rebuilt tree can place them anew.
std::unique_ptr<TGTable> Take(TSelect::TPool& Pool, const TGTable* Item) {
    // Returns nullptr when Item is null or not in the pool. A taken join comes back with both
    // GTable slots empty.
    if (!Item) return nullptr;
    auto it = std::find_if(Pool.begin(), Pool.end(), [&](const auto& p) { return p.get() == Item; });
    if (it == Pool.end()) return nullptr;
    std::unique_ptr<TGTable> r = std::move(*it);
    Pool.erase(it);
    if (auto j = dynamic_cast<TJoin*>(r.get())) {
        if (j->DstTable.GTable) Pool.push_back(std::move(j->DstTable.GTable));
        if (j->SrcTable.GTable) Pool.push_back(std::move(j->SrcTable.GTable));
    }
    return r;
}

// Makes Table the destination base table of J. The master and outer-side flags follow their
// tables, so a turned join still means what it meant.
void TurnTo(TJoin* J, const TGTable* Table) {
    // Tables, attributes and paired flags are swapped together. A join with destination A and
    // stLEFT, turned to its source B, gets destination B and stRIGHT, so A stays the preserved
    // side.
    if (J->DstTable.Table == Table) return;
    std::swap(J->DstTable.Table, J->SrcTable.Table);
    std::swap(J->DstTable.Attr, J->SrcTable.Attr);
    auto swapFlags = [J](TSQLToken a, TSQLToken b) {
        bool ha = J->JoinType.Contains(a), hb = J->JoinType.Contains(b);
        J->JoinType.Exclude(a);
        J->JoinType.Exclude(b);
        if (ha) J->JoinType.Include(b);
        if (hb) J->JoinType.Include(a);
    };
    swapFlags(stDstMaster, stSrcMaster);
    swapFlags(stLEFT, stRIGHT);
}

// Dissolves a tree into its leaves (into Pool, in order of appearance); graph joins go to Pool
// emptied, every other join node to Dropped.
void Dissolve(std::unique_ptr<TGTable> t, TSelect::TPool& Pool,
              std::vector<std::unique_ptr<TGTable>>& Dropped, const TJoin* Deleted) {
    // The destination is dissolved before the source, so leaves enter the pool left to right.
    // Deleted always goes to Dropped, even if still listed.
    if (!t) return;
    auto j = dynamic_cast<TJoin*>(t.get());
    if (!j) {
        Pool.push_back(std::move(t));
        return;
    }
    Dissolve(std::move(j->DstTable.GTable), Pool, Dropped, Deleted);
    Dissolve(std::move(j->SrcTable.GTable), Pool, Dropped, Deleted);
    if (j != Deleted && InGraph(j))
        Pool.push_back(std::move(t));
    else
        Dropped.push_back(std::move(t));
}
} // namespace

TDBTable* TSelect::FindTable(const std::string& AName, const std::string& AAlias) const {
    for (const auto& f : FFrom)
        if (TDBTable* r = FindNamed(f.get(), AName, AAlias)) return r;
    return nullptr;
}

// Hands the first FROM item to the caller; nullptr when FROM is empty.
std::unique_ptr<TGTable> TSelect::ExtractJoin() {
    if (FFrom.empty()) return nullptr;
    std::unique_ptr<TGTable> r = std::move(FFrom.front());
    FFrom.erase(FFrom.begin());
    return r;
}

bool TSelect::FindJoin(const TGTable* ScanJoin, const TJoin* Join) {
    if (!ScanJoin) return false;
    if (ScanJoin == Join) return true;
    auto j = dynamic_cast<const TJoin*>(ScanJoin);
    if (!j) return false;
    return FindJoin(j->DstTable.GTable.get(), Join) || FindJoin(j->SrcTable.GTable.get(), Join);
}

// Only FROM items that are joins are searched.
TGTable* TSelect::FindRootJoin(const TJoin* Join) const {
    for (const auto& f : FFrom)
        if (dynamic_cast<const TJoin*>(f.get()) && FindJoin(f.get(), Join)) return f.get();
    return nullptr;
}

// Each DeleteJoin returns Table to FROM as an item of its own, so the final RemoveFrom finds and
// frees it. The loop stops when a join is in no FROM tree, since its FJoin entry would otherwise
// stay at the front forever.
void TSelect::DeleteTable(TGTable* Table) {
    while (Table && !Table->FJoin.empty())
        if (!DeleteJoin(Table->FJoin.front())) break;
    RemoveFrom(Table); // freed here when it was a FROM item
}

// Returns false with no change when Join sits in no FROM join tree. The graph links are cut before
// dissolving, so neither InGraph nor BuildJoin sees Join any more.
bool TSelect::DeleteJoin(TJoin* Join) {
    TGTable* root = FindRootJoin(Join);
    if (!root) return false;
    TGTable* dst = Join->DstTable.Table;
    TGTable* src = Join->SrcTable.Table;
    if (dst) RemoveRef(dst->FJoin, Join);
    if (src) RemoveRef(src->FJoin, Join);

    // The tree is taken apart and regrown from the graph. Joins outside the graph cannot be
    // regrown: they are dissolved, and their items stay in FROM as items of their own.
    TPool pool;
    std::vector<std::unique_ptr<TGTable>> dropped;
    Dissolve(RemoveFrom(root), pool, dropped, Join);
    // Growing from dst takes every table and join reachable from it. When src is still connected
    // to dst, it has already left the pool, and the second call returns nullptr.
    if (auto t = BuildJoin(dst, pool)) AddFrom(std::move(t));
    if (auto t = BuildJoin(src, pool)) AddFrom(std::move(t));
    // Leftover items follow the regrown trees, so the order of FROM items can change.
    for (auto& p : pool) {
        if (auto j = dynamic_cast<TJoin*>(p.get())) {
            // A graph join that could not be placed (the graph did not match the tree).
            if (j->DstTable.Table) RemoveRef(j->DstTable.Table->FJoin, j);
            if (j->SrcTable.Table) RemoveRef(j->SrcTable.Table->FJoin, j);
            dropped.push_back(std::move(p));
        } else {
            AddFrom(std::move(p));
        }
    }
    return true; // Join and the dissolved join nodes are freed with `dropped`
}

// Each join on Table wraps the tree built so far, with Table turned to the destination side. For A
// joined to B by J1 and to C by J2, the result is (A J1 B) J2 C. Each placed join's far side is
// then grown further. Returns Table alone when it has no joins and nullptr when Table is not in
// the pool.
std::unique_ptr<TGTable> TSelect::BuildJoin(TGTable* Table, TPool& Pool) {
    std::unique_ptr<TGTable> tree = Take(Pool, Table);
    if (!tree || Table->FJoin.empty()) return tree;
    std::vector<TJoin*> placed;
    for (TJoin* J : std::vector<TJoin*>(Table->FJoin)) {
        std::unique_ptr<TGTable> j = Take(Pool, J);
        if (!j) continue;
        TurnTo(J, Table);
        J->DstTable.GTable = std::move(tree);
        J->SrcTable.GTable = Take(Pool, J->SrcTable.Table);
        tree = std::move(j);
        placed.push_back(J);
    }
    for (TJoin* J : placed)
        tree = BuildJoin(std::move(tree), J->SrcTable.Table, Table, Pool);
    return tree;
}

// Every join between Table and Parent is skipped, not only the one just placed; such a join stays
// in the pool. A join already taken is skipped because Take returns nullptr, which also ends walks
// around cycles.
std::unique_ptr<TGTable> TSelect::BuildJoin(std::unique_ptr<TGTable> Root, TGTable* Table,
                                            const TGTable* Parent, TPool& Pool) {
    if (!Table) return Root;
    std::vector<TJoin*> placed;
    for (TJoin* J : std::vector<TJoin*>(Table->FJoin)) {
        if (J->DstTable.Table == Parent || J->SrcTable.Table == Parent) continue;
        std::unique_ptr<TGTable> j = Take(Pool, J);
        if (!j) continue;
        TurnTo(J, Table);
        J->DstTable.GTable = std::move(Root);
        J->SrcTable.GTable = Take(Pool, J->SrcTable.Table);
        Root = std::move(j);
        placed.push_back(J);
    }
    for (TJoin* J : placed)
        Root = BuildJoin(std::move(Root), J->SrcTable.Table, Table, Pool);
    return Root;
}

// ---------------------------------------------------------------------------------------------
// TQueryExpr

TSelect* TQueryExpr::AddSelect() {
    // Selects and nested query expressions share FSelects as members of one expression.
    auto s = std::make_unique<TSelect>();
    TSelect* r = s.get();
    FSelects.push_back(std::move(s));
    return r;
}

TQueryExpr* TQueryExpr::AddQueryExpr() {
    auto q = std::make_unique<TQueryExpr>();
    TQueryExpr* r = q.get();
    FSelects.push_back(std::move(q));
    return r;
}

std::vector<std::unique_ptr<TOrder>>& TQueryExpr::Orders() {
    if (!FOrderBy) FOrderBy = std::make_unique<std::vector<std::unique_ptr<TOrder>>>();
    return *FOrderBy;
}

TOrder* TQueryExpr::AddOrder() {
    Orders().push_back(std::make_unique<TOrder>());
    return Orders().back().get();
}

// An index past the end appends one order item.
void TQueryExpr::SetOrder(std::int32_t Index, const std::string& Value, bool Desc) {
    TOrder* o = GetOrAppend(Orders(), Index);
    o->Expr = Value;
    o->Desc = Desc;
}

} // namespace ostrolen
