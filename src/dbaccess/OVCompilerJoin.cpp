// The SQL analyzer's join resolution and rewrites: join attributes and master sides, WhereToJoin,
// table numbering, natural joins.
#include "dbaccess/OVCompiler.hpp"

#include "dbaccess/OVCompilerLex.hpp"
#include "dbaccess/OVConnection.hpp"

#include <algorithm>

namespace ostrolen {

using namespace compiler;

// ---------------------------------------------------------------------------------------------
// Join resolution

void TPgCompiler::GetJoinAttrs(TJoin* Join) {
    // Works out which column each side of the join compares, from its ON, USING or NATURAL form.
    // Any form it cannot reduce to one column pair sets FNotInsertable. When both columns resolve
    // to tables of the join, the join is marked stWizardable.
    std::string dstAlias, dstAttr, srcAlias, srcAttr;
    if (Join->JoinType.Contains(stON)) {
        // The ON condition must be one comparison of two names, optionally in brackets, such as
        // "a.id = b.a_id". Any other operator or shape marks the statement not insertable.
        if (IsEqualJoin(Join->Cond, dstAlias, dstAttr, srcAlias, srcAttr) != stEQ) FNotInsertable = true;
    } else if (Join->JoinType.Contains(stUSING)) {
        // A USING list with a comma names several columns, and these cannot be reduced to one
        // attribute pair.
        if (Join->Cond.find(',') != std::string::npos)
            FNotInsertable = true;
        else
            dstAttr = srcAttr = Join->Cond;
    } else if (!Join->JoinType.Contains(stNATURAL)) {
        // A join that is neither ON, USING nor NATURAL (a CROSS join, for example) has no
        // attribute pair.
        FNotInsertable = true;
    } else {
        // The common column of a natural join can only be looked up when both sides are named
        // database tables; a derived table or a nested join on either side ends here.
        auto dst = dynamic_cast<TDBTable*>(Join->DstTable.GTable.get());
        auto src = dynamic_cast<TDBTable*>(Join->SrcTable.GTable.get());
        if (dst && src)
            dstAttr = srcAttr = NaturalJoinColumn(*dst, *src);
        else
            FNotInsertable = true;
    }
    // An empty lookup result for a natural join also returns here, and it leaves FNotInsertable as
    // it was.
    if (dstAttr.empty() || srcAttr.empty()) return;
    TJoinTable& D = Join->DstTable;
    TJoinTable& S = Join->SrcTable;
    // The names are tried in the written order first and then swapped, since "b.x = a.y" may name
    // the tables in either order. A successful call writes Table and Attr into that side of the
    // join; the swapped pair overwrites whatever a half-successful first try wrote.
    if (TableFromAliasAttr(dstAlias, dstAttr, D.GTable.get(), D) &&
        TableFromAliasAttr(srcAlias, srcAttr, S.GTable.get(), S))
        Join->JoinType.Include(stWizardable);
    else if (TableFromAliasAttr(dstAlias, dstAttr, S.GTable.get(), S) &&
             TableFromAliasAttr(srcAlias, srcAttr, D.GTable.get(), D))
        Join->JoinType.Include(stWizardable);
    else
        FNotInsertable = true;
}

// The master is the side whose join attribute is a unique key. The source side is tested first, so
// it wins when both qualify. A join with no such side is not insertable.
void TPgCompiler::SetMaster(TJoin* Join) {
    // A database table is named by its table name; any other table by its alias; a null table by
    // the empty string.
    auto name = [](const TGTable* t) -> std::string {
        if (auto d = dynamic_cast<const TDBTable*>(t)) return d->Name;
        return t ? t->Alias : std::string();
    };
    if (IsUniKey(name(Join->SrcTable.Table), Join->SrcTable.Attr))
        Join->JoinType.Include(stSrcMaster);
    else if (IsUniKey(name(Join->DstTable.Table), Join->DstTable.Attr))
        Join->JoinType.Include(stDstMaster);
    else
        FNotInsertable = true;
}

// No unique keys are known to the analyzer.
bool TPgCompiler::IsUniKey(const std::string&, const std::string&) {
    return false;
}

// Returns the token between the two names when Expr is exactly "name op name", with the whole
// expression optionally in one pair of brackets. Returns stNone otherwise. For example "(a.id =
// b.aid)" gives stEQ, DstTable "a", DstAttr "id", SrcTable "b", SrcAttr "aid".
TSQLToken TPgCompiler::IsEqualJoin(const std::string& Expr, std::string& DstTable, std::string& DstAttr,
                                   std::string& SrcTable, std::string& SrcAttr) {
    // The outputs are cleared first, so every rejected shape leaves them empty.
    DstTable.clear();
    DstAttr.clear();
    SrcTable.clear();
    SrcAttr.clear();
    std::string a, b;
    TSQLToken op;
    {
        // The tokenizer is pointed at Expr inside this block. The guard's destructor restores the
        // statement and scan position on every return or exception, before the names are split
        // below.
        TSwapScan swap(*this, Expr);
        try {
            TSQLToken tok = GetToken();
            const bool bracket = tok == stLBracket;
            if (bracket) tok = GetToken();
            // A name followed by "(" scans as stFunc, not stIdent, so "f(x) = y" is rejected here.
            if (tok != stIdent) return stNone;
            a = TokenText();
            op = GetToken();
            if (op == stNone) return stNone;
            if (GetToken() != stIdent) return stNone;
            b = TokenText();
            tok = GetToken();
            if (bracket && tok == stRBracket) tok = GetToken();
            // Anything after the second name, such as "AND c = d", rejects the whole expression.
            if (tok != stNone) return stNone;
        } catch (const ECompException&) {
            // An unterminated string or an unclosed call inside Expr throws; it only means that
            // Expr is not a join condition.
            return stNone;
        }
    }
    DstAttr = a;
    AliasAttrFromIdent(DstAttr, DstTable);
    SrcAttr = b;
    AliasAttrFromIdent(SrcAttr, SrcTable);
    return op;
}

// Splits "alias.attr" at its first dot, keeping any double quotes. For example 't."Col"' gives
// Alias "t" and Attr '"Col"', and "s.t.c" gives Alias "s" and Attr "t". When Attr does not start
// with a name, it is left unchanged and Alias is empty.
void TPgCompiler::AliasAttrFromIdent(std::string& Attr, std::string& Alias) {
    std::u32string s = utf8::Decode(Attr);
    std::size_t e = SubIdentEnd(s, 0);
    Alias.clear();
    if (e == npos) return;
    if (e < s.size() && s[e] == '.') {
        Alias = utf8::Encode(std::u32string_view(s).substr(0, e));
        std::size_t e2 = SubIdentEnd(s, e + 1);
        Attr = utf8::Encode(std::u32string_view(s).substr(e + 1, e2 == npos ? npos : e2 - (e + 1)));
    } else {
        Attr = utf8::Encode(std::u32string_view(s).substr(0, e));
    }
}

// Searches the tree under ScanTable for the table that the alias (or, without one, the attribute)
// belongs to, and records that table and Attr in WrTable. Joins are searched Dst side first.
bool TPgCompiler::TableFromAliasAttr(const std::string& Alias, const std::string& Attr, TGTable* ScanTable,
                                     TJoinTable& WrTable) {
    if (!ScanTable) return false;
    bool found = false;
    auto named = dynamic_cast<TDBTable*>(ScanTable);
    if (!Alias.empty() && (SameText(Alias, ScanTable->Alias) || (named && SameText(Alias, named->Name)))) {
        found = true;
    } else if (auto j = dynamic_cast<TJoin*>(ScanTable)) {
        // For a join, the matching leaf table itself is recorded in WrTable.
        return TableFromAliasAttr(Alias, Attr, j->DstTable.GTable.get(), WrTable) ||
               TableFromAliasAttr(Alias, Attr, j->SrcTable.GTable.get(), WrTable);
    } else if (auto s = dynamic_cast<TSelect*>(ScanTable)) {
        // For a derived select or query expression, a match anywhere inside makes the select
        // itself the table: WrTable is overwritten below with ScanTable.
        for (auto& f : s->FFrom)
            if (TableFromAliasAttr(Alias, Attr, f.get(), WrTable)) {
                found = true;
                break;
            }
    } else if (auto q = dynamic_cast<TQueryExpr*>(ScanTable)) {
        for (auto& m : q->FSelects)
            if (TableFromAliasAttr(Alias, Attr, m.get(), WrTable)) {
                found = true;
                break;
            }
    } else {
        // An unprefixed name matches the first leaf table that has the column. While columns are
        // unknown, GetAttrDef says yes for every table.
        found = Alias.empty() && GetAttrDef(ScanTable, Attr);
    }
    if (found) {
        WrTable.Table = ScanTable;
        WrTable.Attr = Attr;
    }
    return found;
}

// Like the recursive TableFromAliasAttr, but it does not look inside derived selects. A derived
// table matches only by its own alias, or by having the column when no alias is given.
TGTable* TPgCompiler::FindAliasAttr(const std::string& Alias, const std::string& Attr, TGTable* Item) {
    if (!Item) return nullptr;
    auto named = dynamic_cast<TDBTable*>(Item);
    if (!Alias.empty() && (SameText(Alias, Item->Alias) || (named && SameText(Alias, named->Name))))
        return Item;
    if (auto j = dynamic_cast<TJoin*>(Item)) {
        if (TGTable* r = FindAliasAttr(Alias, Attr, j->DstTable.GTable.get())) return r;
        return FindAliasAttr(Alias, Attr, j->SrcTable.GTable.get());
    }
    if (Alias.empty() && GetAttrDef(Item, Attr)) return Item;
    return nullptr;
}

// FROM items are tried in order, and the first match wins.
TGTable* TPgCompiler::TableFromAliasAttr(const std::string& Alias, const std::string& Attr) {
    TSelect* s = CurSelect();
    if (!s) return nullptr;
    for (auto& f : s->FFrom)
        if (TGTable* r = FindAliasAttr(Alias, Attr, f.get())) return r;
    return nullptr;
}

std::optional<std::vector<std::string>> TPgCompiler::GetColumns(TGTable*) {
    return std::nullopt;
}

// Without a column list nothing says the attribute is missing, so it is taken to be there: a
// join on unprefixed names still resolves, and NeedsPrefix errs on the side of a prefix.
bool TPgCompiler::GetAttrDef(TGTable* Table, const std::string& Attr) {
    if (!Table) return false;
    // The list is cached on the table. An absent answer is not cached, so GetColumns is asked
    // again on each call.
    if (!Table->ColumnsNames) Table->ColumnsNames = GetColumns(Table);
    if (!Table->ColumnsNames) return true;
    // Names are compared with their surrounding double quotes removed, so '"id"' and id compare as
    // the same name.
    const std::string a = NakedName(Attr);
    return std::any_of(Table->ColumnsNames->begin(), Table->ColumnsNames->end(),
                       [&](const std::string& c) { return SameText(NakedName(c), a); });
}

// The outputs are written only when both names resolve to tables of the current select's FROM
// list.
bool TPgCompiler::WhereCondToJoin(const std::string& Cond, TGTable*& DstTable, std::string& DstAttr,
                                  TGTable*& SrcTable, std::string& SrcAttr) {
    std::string dAlias, dAttr, sAlias, sAttr;
    // Only an operator compares two columns; a word there (IS NULL, LIKE x) reads a name as a
    // column that is none.
    const TSQLToken op = IsEqualJoin(Cond, dAlias, dAttr, sAlias, sAttr);
    // stExpr also admits operators scanned as fragments, such as "<" or "<>".
    if (op != stEQ && op != stExpr) return false;
    TGTable* d = TableFromAliasAttr(dAlias, dAttr);
    if (!d) return false;
    TGTable* s = TableFromAliasAttr(sAlias, sAttr);
    if (!s) return false;
    DstTable = d;
    DstAttr = dAttr;
    SrcTable = s;
    SrcAttr = sAttr;
    return true;
}

// Turns each WHERE condition that compares columns of two different FROM items into an explicit ON
// join of those items. For example, "FROM a, b WHERE a.id = b.aid" becomes one join of a and b,
// and the WHERE clause is left empty. Returns true when at least one condition was turned.
bool TPgCompiler::WhereToJoin() {
    TSelect* s = CurSelect();
    if (!s || !s->FWhere) return false;
    bool result = false;
    std::int32_t i = 0;
    // Only a conjunction may give up its members to joins. Removing a condition can dissolve a
    // last bracketed group into the list, so this is checked again after every change.
    while (s->FWhere->OnlyAndConds() && i < s->WhereCount()) {
        TCond* c = (*s->FWhere)[i];
        TGTable *dt = nullptr, *st = nullptr;
        std::string da, sa;
        // Only leaf conditions are tried; a bracketed group with sub-conditions is skipped.
        if (c->SubCondCount() == 0 && WhereCondToJoin(c->Expr, dt, da, st, sa)) {
            TGTable* rd = s->FindRoot(dt);
            TGTable* rs = s->FindRoot(st);
            // Both tables under the same FROM item (already joined to each other) leave the
            // condition in WHERE.
            if (rd && rs && rd != rs) {
                auto j = std::make_unique<TJoin>();
                // The two FROM items move into the new join, which owns them. Table points at the
                // leaf table inside each item that the attribute belongs to.
                j->DstTable.GTable = s->RemoveFrom(rd);
                j->DstTable.Table = dt;
                j->DstTable.Attr = da;
                j->SrcTable.GTable = s->RemoveFrom(rs);
                j->SrcTable.Table = st;
                j->SrcTable.Attr = sa;
                j->JoinType = {stON, stJOIN, stWizardable};
                j->Cond = c->Expr;
                // Each leaf table keeps a non-owning pointer to the joins it takes part in.
                dt->FJoin.push_back(j.get());
                st->FJoin.push_back(j.get());
                // The pointer is kept before j is moved into the FROM list.
                TJoin* jp = j.get();
                s->AddFrom(std::move(j));
                // Cond already holds a copy of the condition's text.
                s->FWhere->Remove(c);
                SetMaster(jp);
                result = true;
                // i is not advanced: after the removal, the next condition occupies slot i.
                continue;
            }
        }
        ++i;
    }
    return result;
}

// Gives each leaf table a number from the running counter FTableNO, joins depth-first with Dst
// before Src. A table that already has a number keeps it. For example, with FTableNO at 0, FROM (a
// JOIN b), c numbers a 1, b 2 and c 3.
void TPgCompiler::NumberTable(TGTable* Table) {
    if (!Table) return;
    if (auto j = dynamic_cast<TJoin*>(Table)) {
        NumberTable(j->DstTable.GTable.get());
        NumberTable(j->SrcTable.GTable.get());
        return;
    }
    if (Table->TableNO == 0) Table->TableNO = ++FTableNO;
}

void TPgCompiler::NumberTables() {
    // The cached select is dropped so that CurSelect finds it again from the root query.
    FCurSelect = nullptr;
    TSelect* s = CurSelect();
    if (!s || s->ColumnCount() == 0) return;
    // With "*" first, every FROM table is numbered in FROM order. Otherwise only tables that
    // supply a plain column of the select list are numbered, in column order; expressions are
    // skipped.
    if (s->FSelect.front()->Expr == "*") {
        for (auto& f : s->FFrom)
            NumberTable(f.get());
        return;
    }
    for (auto& col : s->FSelect) {
        if (!IsSingleIdent(col->Expr)) continue;
        std::string attr = col->Expr, alias;
        AliasAttrFromIdent(attr, alias);
        // A column that resolves to no table gives null, which NumberTable ignores.
        NumberTable(TableFromAliasAttr(alias, attr));
    }
}

// True when a leaf table of the current FROM list other than SrcTable also has SrcAttr, so the
// bare name would be ambiguous. While columns are unknown, any second table makes this true.
bool TPgCompiler::NeedsPrefix(const TGTable* SrcTable, const std::string& SrcAttr) {
    TSelect* s = CurSelect();
    if (!s) return false;
    // Every table of the block other than SrcTable, joins looked into.
    std::vector<TGTable*> stack;
    // Pushed in reverse so that tables are popped in FROM order; a join pushes Dst last, so its
    // Dst side is visited first.
    for (auto it = s->FFrom.rbegin(); it != s->FFrom.rend(); ++it)
        stack.push_back(it->get());
    while (!stack.empty()) {
        TGTable* t = stack.back();
        stack.pop_back();
        if (!t) continue;
        if (auto j = dynamic_cast<TJoin*>(t)) {
            stack.push_back(j->SrcTable.GTable.get());
            stack.push_back(j->DstTable.GTable.get());
            continue;
        }
        if (t != SrcTable && GetAttrDef(t, SrcAttr)) return true;
    }
    return false;
}

// Insertable only when nothing set FNotInsertable and the root query's first select has exactly
// one FROM item, which is a join.
bool TPgCompiler::InsertableJoin() const {
    if (FNotInsertable || !FRootQuery || FRootQuery->SelectCount() == 0) return false;
    auto s = dynamic_cast<TSelect*>(FRootQuery->GetSelect(0));
    return s && s->FromCount() == 1 && dynamic_cast<TJoin*>(s->GetFrom(0)) != nullptr;
}

std::string TPgCompiler::NaturalJoinColumn(const TDBTable& Dst, const TDBTable& Src) {
    return NaturalJoinLookup(Dst, Src);
}

// The common column of two tables of the connection's company schema, from the view
// _IV_TABLE_COLUMNS (Schema_name, Table_name, Column_name). Without a connection there is
// nobody to ask, and no common column is known. The selected column is qualified with
// DstTable: both derived tables have a Column_name, and PostgreSQL refuses the bare name as
// ambiguous.
std::string TPgCompiler::NaturalJoinLookup(const TDBTable& Dst, const TDBTable& Src) {
    if (!FConnection) return {};
    TOVSQLCommand cmd(*FConnection);
    cmd.SetSQL(
        "SELECT DstTable.Column_name INTO :>ColName FROM  (SELECT Column_name FROM _IV_TABLE_COLUMNS WHERE "
        "Schema_name=:<Appl AND Table_name=:<DstTable) DstTable,(SELECT Column_name FROM "
        "_IV_TABLE_COLUMNS WHERE Schema_name=:<Appl AND Table_name=:<SrcTable) SrcTable WHERE "
        "DstTable.Column_name=SrcTable.Column_name");
    // ColName is the output parameter filled by INTO; it is preset before execution.
    cmd.ParamByName("ColName") = "";
    cmd.ParamByName("Appl") = FConnection->GetApplicationName();
    cmd.ParamByName("DstTable") = Dst.Name;
    cmd.ParamByName("SrcTable") = Src.Name;
    cmd.Execute();
    const Variant& v = cmd.ParamByName("ColName");
    // A null result means no common column and becomes the empty string.
    return v.IsNull() ? std::string() : v.AsString();
}

} // namespace ostrolen
