// The SQL analyzer's statement reader: query expressions, SELECT blocks, FROM items and joins,
// conditions and values, and the single items.
#include "dbaccess/OVCompiler.hpp"

#include "dbaccess/OVCompilerLex.hpp"

#include <algorithm>

namespace ostrolen {

using namespace compiler;

// ---------------------------------------------------------------------------------------------
// Statement structure

void TPgCompiler::Compile(bool AssignTNO) {
    FRootQuery = std::make_unique<TQueryExpr>();
    FCurSelect = nullptr;
    FNotInsertable = false;
    FTableNO = 0;
    NewScan();
    TSQLToken tok = AnalyzeQuery(FRootQuery.get());
    if (tok != stNone && FCurTokenPtr < FCmd.size() && FCmd[FCurTokenPtr] == ';') tok = GetToken();
    if (tok != stNone) Error(MsgEnd);
    NewScan();
    if (AssignTNO) NumberTables();
}

bool TPgCompiler::Collapsible(const TQueryExpr& Query) {
    return Query.SelectCount() == 1 && Query.OrderCount() == 0 && Query.LimitCount.empty() &&
           Query.LimitOffset.empty();
}

std::unique_ptr<TUQuery> TPgCompiler::Collapse(std::unique_ptr<TQueryExpr> Query) {
    // A bracketed expression of one member stands for that member, unless it orders or limits
    // the member's rows: without its LIMIT it would be another query.
    if (Collapsible(*Query)) return std::move(Query->FSelects.front());
    return Query;
}

TSQLToken TPgCompiler::AnalyzeQuery(TQueryExpr* QueryExpr) {
    TNest nest(*this);
    TSelect* saved = FCurSelect;
    TSQLToken tok = GetToken();
    const std::size_t start = FCurTokenPtr;
    for (;;) {
        TUQuery* member;
        if (tok == stLBracket) {
            auto q = std::make_unique<TQueryExpr>();
            TQueryExpr* qp = q.get();
            QueryExpr->FSelects.push_back(std::move(q));
            ++FOpen;
            tok = AnalyzeQuery(qp);
            --FOpen;
            if (tok != stRBracket) Error(MsgRBracket);
            tok = GetToken();
            if (Collapsible(*qp)) QueryExpr->FSelects.back() = std::move(qp->FSelects.front());
            member = QueryExpr->FSelects.back().get();
        } else {
            if (tok != stSELECT) Error(MsgNotSelect);
            TSelect* s = QueryExpr->AddSelect();
            FCurSelect = s;
            tok = GetSelect(s);
            member = s;
        }
        if (tok == stUNION || tok == stEXCEPT || tok == stINTERSECT) {
            member->Assoc = tok;
            tok = GetUnion(member);
            FNotInsertable = true;
        }
        if (tok != stLBracket && tok != stSELECT) break;
    }
    if (tok == stORDER) {
        if (GetToken() != stBY) Error(MsgBy);
        do
            tok = GetOrder(QueryExpr);
        while (tok == stComma);
    }
    if (tok == stLIMIT) tok = GetLimit(QueryExpr);
    QueryExpr->SourceText = Text(start, FCurTokenPtr);
    FCurSelect = saved;
    return tok;
}

TSQLToken TPgCompiler::GetBracketList(std::string& List) {
    std::size_t first = npos, end = 0;
    for (;;) {
        TSQLToken tok = GetToken();
        if (tok == stRBracket) break;
        if (tok == stNone) Error(MsgRBracket);
        if (first == npos) first = FCurTokenPtr;
        end = FPtr;
    }
    List = first == npos ? std::string() : Text(first, end);
    return GetToken();
}

TSQLToken TPgCompiler::GetUnion(TUQuery* Query) {
    TSQLToken tok = GetToken();
    if (tok == stALL) {
        Query->All = true;
        tok = GetToken();
    }
    if (tok == stCORRESPONDING) {
        Query->Corresp = true;
        tok = GetToken();
        if (tok == stBY) {
            if (GetToken() != stLBracket) Error(MsgLBracket);
            tok = GetBracketList(Query->By);
        }
    }
    return tok;
}

TSQLToken TPgCompiler::GetSelect(TSelect* Select) {
    TSQLToken tok = GetToken();
    if (tok == stDISTINCT) {
        Select->FDistinct = true;
        // DISTINCT ON (...) keeps one row per group of its own: a plain DISTINCT would mean
        // another query.
        if (GetToken() == stON) Error(MsgColumnDef);
        PutBack();
    } else if (tok != stALL) { // SELECT ALL is the plain SELECT
        PutBack();
    }
    do {
        std::unique_ptr<TQColumn> col;
        tok = GetColumn(col);
        Select->FSelect.push_back(std::move(col));
    } while (tok == stComma);
    // No FROM clause: the block ends with the text, its bracket, a set operator, ORDER BY or LIMIT.
    if (tok == stNone || tok == stRBracket || tok == stUNION || tok == stEXCEPT || tok == stINTERSECT ||
        tok == stORDER || tok == stLIMIT)
        return tok;
    if (tok != stFROM) Error(MsgFrom);
    do {
        std::unique_ptr<TGTable> item;
        tok = GetTable(item);
        if (item) Select->FFrom.push_back(std::move(item));
    } while (tok == stComma);
    if (tok == stWHERE) {
        Select->FWhere = std::make_unique<TConds>();
        do
            tok = GetWhereConds(*Select->FWhere);
        while (tok == stAND || tok == stOR);
    }
    if (tok == stGROUP) {
        if (GetToken() != stBY) Error(MsgBy);
        do {
            std::string v;
            tok = GetValue(v);
            Select->AddGroup(v);
        } while (tok == stComma);
        if (tok == stHAVING) {
            Select->FHaving = std::make_unique<TConds>();
            do
                tok = GetWhereConds(*Select->FHaving);
            while (tok == stAND || tok == stOR);
        }
    }
    return tok;
}

TSQLToken TPgCompiler::ReadSubQuery(std::unique_ptr<TUQuery>& Result, bool Reuse) {
    const std::size_t start = FCurTokenPtr;
    if (Reuse) {
        auto it = FSubCache.find(start);
        if (it != FSubCache.end()) {
            Result = std::move(it->second);
            FSubCache.erase(it);
            const TScanState& s = FSubEnds.at(start);
            FPtr = s.Ptr;
            FCurTokenPtr = s.CurTokenPtr;
            FFunc = s.Func;
            FFuncNameEnd = s.FuncNameEnd;
            FTokenEnd = s.TokenEnd;
            FPrevTokenEnd = s.PrevTokenEnd;
            FSubStart[Result.get()] = start;
            return s.Tok;
        }
    }
    PutBack();
    auto q = std::make_unique<TQueryExpr>();
    ++FOpen;
    TSQLToken tok = AnalyzeQuery(q.get());
    --FOpen;
    Result = Collapse(std::move(q));
    FSubEnds[start] = TScanState{FPtr, FCurTokenPtr, FFunc, FFuncNameEnd, FTokenEnd, FPrevTokenEnd, tok};
    FSubStart[Result.get()] = start;
    return tok;
}

void TPgCompiler::Harvest(TConds& Conds) {
    for (auto& c : Conds.FItems) {
        if (c->FQuery)
            for (auto& ref : *c->FQuery) {
                if (!ref->Query) continue;
                auto it = FSubStart.find(ref->Query.get());
                if (it == FSubStart.end()) continue;
                std::size_t start = it->second;
                FSubStart.erase(it);
                FSubCache[start] = std::move(ref->Query);
            }
        if (c->FSubCond) Harvest(*c->FSubCond);
    }
}

TSQLToken TPgCompiler::GetColumn(std::unique_ptr<TQColumn>& Column) {
    TSQLToken tok = GetToken();
    if (tok == stFROM) Error(MsgColumnDef);
    auto col = std::make_unique<TQColumn>();
    const std::size_t colStart = FCurTokenPtr;
    std::size_t prefixStart = colStart, lastLBracket = colStart, lastEnd = colStart;
    int depth = 0;
    bool subJustRead = false;
    TSQLToken prev = stNone;
    std::size_t prevStart = 0, prevEnd = 0;
    for (;;) {
        if (tok == stNone) {
            if (depth > 0) Error(MsgRBracket);
            break;
        }
        RefuseUnmodelledQuery(tok, prev, depth, MsgColumnError);
        if (depth == 0) {
            if (tok == stComma || tok == stAS || tok == stINTO) break;
            // IS [NOT] DISTINCT FROM compares; it does not start the FROM clause.
            if (tok == stFROM && prev != stDISTINCT) break;
            // The clauses that may follow a select list without FROM end the column as well; so
            // does a SELECT outside brackets, which no expression holds.
            if (tok == stUNION || tok == stEXCEPT || tok == stINTERSECT || tok == stORDER || tok == stLIMIT ||
                tok == stWHERE || tok == stHAVING || tok == stSELECT || IsClauseWord(tok))
                break;
            if (tok == stGROUP && !(prev == stIdent && WordAt(prevStart, prevEnd, "WITHIN"))) break;
            // The bracket around a sub-query without FROM.
            if (tok == stRBracket && FOpen > 0) break;
        }
        if (tok == stLBracket) {
            ++depth;
            lastLBracket = FCurTokenPtr;
        } else if (tok == stRBracket) {
            // More closing than opening brackets: refused at once rather than read on.
            if (--depth < 0) Error(MsgColumnError, colStart);
            if (subJustRead) prefixStart = FPtr;
        }
        if (tok == stSELECT) {
            TColumnQuery* ref = col->AddQuery();
            Store(ref->Prefix, Text(prefixStart, lastLBracket));
            tok = ReadSubQuery(ref->Query, false);
            lastEnd = FPrevTokenEnd;
            subJustRead = true;
            prev = stSELECT;
            continue;
        }
        lastEnd = FPtr;
        subJustRead = false;
        prev = tok;
        prevStart = FCurTokenPtr;
        prevEnd = FPtr;
        tok = GetToken();
    }
    Store(col->Expr, Text(colStart, lastEnd));
    if (col->QueryCount() > 0 && prefixStart < lastEnd)
        Store(col->AddQuery()->Prefix, Text(prefixStart, lastEnd));
    if (tok == stAS) {
        if (GetToken() != stIdent) Error(MsgIdent);
        col->Alias = TokenText();
        tok = GetToken();
    }
    if (tok == stINTO) {
        if (GetToken() != stIdent) Error(MsgIdent);
        col->Into = TokenText();
        tok = GetToken();
    }
    Column = std::move(col);
    return tok;
}

namespace {

bool IsJoinWord(TSQLToken t) {
    return t == stCROSS || t == stNATURAL || t == stINNER || t == stLEFT || t == stRIGHT || t == stFULL ||
           t == stJOIN;
}

// The SELECT block whose select list names the columns of a derived table.
TSelect* FirstSelect(TGTable* Item) {
    while (auto q = dynamic_cast<TQueryExpr*>(Item)) {
        if (q->SelectCount() == 0) return nullptr;
        Item = q->GetSelect(0);
    }
    return dynamic_cast<TSelect*>(Item);
}

} // namespace

TSQLToken TPgCompiler::GetTable(std::unique_ptr<TGTable>& Item, bool AllowJoins) {
    TNest nest(*this);
    int count = 0;
    TSQLToken tok = GetToken();
    for (;;) {
        while (tok == stLBracket) {
            ++count;
            tok = GetToken();
        }
        // ONLY (without descendant tables) and LATERAL (may refer to the items before it) qualify
        // the item that follows; they name nothing themselves.
        if (tok == stFunc &&
            (WordAt(FCurTokenPtr, FFuncNameEnd, "ONLY") || WordAt(FCurTokenPtr, FFuncNameEnd, "LATERAL"))) {
            FPtr = FFunc;
            FTokenEnd = FFuncNameEnd;
            tok = GetToken();
            continue;
        }
        if (tok == stIdent && (TokenIs("ONLY") || TokenIs("LATERAL"))) {
            tok = GetToken();
            continue;
        }
        break;
    }
    const std::size_t itemStart = FCurTokenPtr;
    FItemStart = itemStart;
    std::unique_ptr<TGTable> item;
    bool isFunc = false;
    if (tok == stIdent) {
        std::unique_ptr<TDBTable> t = TableClass();
        t->Name = TokenText();
        tok = GetToken();
        // "t *" names the table with its descendants, as "t" alone does.
        if (tok == stIdent && TokenIs("*")) tok = GetToken();
        if (tok == stINDEX) {
            tok = GetToken();
            t->Index = TokenText();
            tok = GetToken();
        }
        item = std::move(t);
    } else if (tok == stFunc) {
        // A VALUES list is a set of rows, not a function.
        if (WordAt(FCurTokenPtr, FFuncNameEnd, "VALUES")) Error(MsgTable);
        // A set-returning function creates no item. An alias and a rename list after it are read
        // but not kept: there is no item to name, and its columns are not the select list's.
        isFunc = true;
        tok = GetToken();
    } else if (tok == stSELECT) {
        PutBack();
        auto q = std::make_unique<TQueryExpr>();
        if (count > 0) ++FOpen;
        tok = AnalyzeQuery(q.get());
        if (count > 0) --FOpen;
        item = Collapse(std::move(q));
        FNotInsertable = true;
    } else {
        Error(MsgTable);
    }
    while (count > 0 && tok == stRBracket) {
        --count;
        tok = GetToken();
    }
    if (tok == stAS) tok = GetToken();
    if (tok == stIdent) {
        if (item) item->Alias = TokenText();
        tok = GetToken();
    } else if (tok == stFunc) {
        if (item) item->Alias = Text(FCurTokenPtr, FFuncNameEnd);
        FPtr = FFunc;
        FTokenEnd = FFuncNameEnd;
        tok = GetToken();
    }
    if (tok == stLBracket) {
        // The rename list names the columns of the item it follows. A named table's columns have
        // no place in the model, so the list is refused there rather than lost.
        TSelect* target = nullptr;
        if (!isFunc) {
            if (!dynamic_cast<TUQuery*>(item.get())) Error(MsgEnd);
            target = FirstSelect(item.get());
        }
        for (std::int32_t i = 0;; ++i) {
            if (GetToken() != stIdent) Error(MsgIdent);
            if (!isFunc) {
                if (!target || i >= target->ColumnCount()) Error(MsgRenameCount);
                target->GetColumn(i)->Alias = TokenText();
            }
            tok = GetToken();
            if (tok == stComma) continue;
            if (tok != stRBracket) Error(MsgRBracket);
            break;
        }
        tok = GetToken();
    }
    while (count > 0 && tok == stRBracket) {
        --count;
        tok = GetToken();
    }
    // A join needs both its sides: a function call, which gives no item, cannot be one.
    if (isFunc && IsJoinWord(tok)) Error(MsgTable, itemStart);
    tok = ReadJoins(item, tok, count, AllowJoins);
    Item = std::move(item);
    return tok;
}

TSQLToken TPgCompiler::ReadJoins(std::unique_ptr<TGTable>& Item, TSQLToken tok, int& Count, bool AllowJoins) {
    // Joins associate to the left; a join that still lacks its ON or USING takes the joins that
    // follow as its right side (a JOIN b JOIN c ON x ON y is a JOIN (b JOIN c ON x) ON y).
    // Without AllowJoins only the joins inside the item's own brackets are read.
    while (IsJoinWord(tok) && (AllowJoins || Count > 0)) {
        // Every join deepens the tree by one level.
        if (++FNest > MaxNesting) Error(MsgNesting);
        auto join = std::make_unique<TJoin>();
        join->DstTable.GTable = std::move(Item);
        if (tok == stCROSS) {
            join->JoinType = {stCROSS};
            tok = GetToken();
        } else {
            if (tok == stNATURAL) {
                join->JoinType = {stNATURAL};
                tok = GetToken();
            }
            if (tok == stINNER) {
                join->JoinType.Include(stINNER);
                tok = GetToken();
            } else if (tok == stLEFT || tok == stRIGHT || tok == stFULL) {
                join->JoinType.Include(tok);
                tok = GetToken();
                if (tok == stOUTER) {
                    join->JoinType.Include(stOUTER);
                    tok = GetToken();
                }
            }
        }
        if (tok != stJOIN) Error(MsgJoin);
        const bool qualified = !join->JoinType.Contains(stCROSS) && !join->JoinType.Contains(stNATURAL);
        tok = GetTable(join->SrcTable.GTable, false);
        if (!join->SrcTable.GTable) Error(MsgTable, FItemStart);
        if (qualified && IsJoinWord(tok)) {
            int none = 0;
            tok = ReadJoins(join->SrcTable.GTable, tok, none, true);
        }
        if (tok == stON) {
            join->JoinType.Include(stON);
            tok = GetToken();
            int inner = 0;
            while (tok == stLBracket) {
                ++inner;
                tok = GetToken();
            }
            const std::size_t first = FCurTokenPtr;
            std::size_t end = first;
            while ((tok == stAND || tok == stOR || tok == stEQ || tok == stString || tok == stIdent ||
                    tok == stFunc || tok == stExpr) &&
                   !IsClauseWord(tok)) {
                end = FPtr;
                tok = GetToken();
            }
            join->Cond = Text(first, end);
            while (inner > 0 && tok == stRBracket) {
                --inner;
                tok = GetToken();
            }
        } else if (tok == stUSING) {
            join->JoinType.Include(stUSING);
            if (GetToken() != stLBracket) Error(MsgLBracket);
            tok = GetBracketList(join->Cond);
        }
        while (Count > 0 && tok == stRBracket) {
            --Count;
            tok = GetToken();
        }
        GetJoinAttrs(join.get());
        if (join->JoinType.Contains(stWizardable)) {
            join->DstTable.Table->FJoin.push_back(join.get());
            join->SrcTable.Table->FJoin.push_back(join.get());
        }
        if (!FNotInsertable) SetMaster(join.get());
        Item = std::move(join);
    }
    return tok;
}

void TPgCompiler::RefuseUnmodelledQuery(TSQLToken Tok, TSQLToken Prev, int Depth, const char* Msg) const {
    // Inside an expression, a sub-query is modelled from its opening bracket to its closing
    // one. A set operator after that bracket, or a SELECT that follows anything else (the
    // query of a WITH clause), belongs to a query the model would not hold: refused rather
    // than modelled as another query.
    if (Depth <= 0) return;
    if (Tok == stUNION || Tok == stEXCEPT || Tok == stINTERSECT || (Tok == stSELECT && Prev != stLBracket))
        Error(Msg);
}

TSQLToken TPgCompiler::GetWhereConds(TConds& Conds) {
    TNest nest(*this);
    TCond* cond = Conds.AddCond();
    const std::size_t startPtr = FPtr, startEnd = FTokenEnd;
    TSQLToken tok = GetToken();
    if (tok == stLBracket) {
        do
            tok = GetWhereConds(cond->GetSubCond());
        while (tok == stAND || tok == stOR);
        if (tok != stRBracket) Error(MsgRBracket);
        tok = GetToken();
    }
    if (cond->SubCondCount() <= 1) {
        // A group of one condition is kept as text, brackets included.
        if (cond->FSubCond) Harvest(*cond->FSubCond);
        cond->DeleteSubCond();
        FPtr = startPtr;
        FTokenEnd = startEnd;
        tok = GetWhereCond(cond);
    }
    if (tok == stAND || tok == stOR) cond->Assoc = tok;
    return tok;
}

TSQLToken TPgCompiler::GetWhereCond(TCond* Cond) {
    TSQLToken tok = GetToken();
    const std::size_t first = FCurTokenPtr;
    std::size_t prefixStart = first, lastLBracket = first, lastEnd = first;
    int depth = 0;
    bool subJustRead = false;
    bool between = false; // a BETWEEN waits for its AND
    TSQLToken prev = stNone;
    for (;;) {
        if (tok == stNone) {
            if (depth > 0) Error(MsgRBracket);
            break;
        }
        RefuseUnmodelledQuery(tok, prev, depth, MsgRBracket);
        if (depth == 0) {
            if (tok == stAND && between) {
                // x BETWEEN a AND b: this AND belongs to the condition.
                between = false;
                lastEnd = FPtr;
                subJustRead = false;
                tok = GetToken();
                continue;
            }
            if (IsClauseWord(tok) || !(tok == stLBracket || tok == stALL || tok == stEQ || tok == stString ||
                                       tok == stBinary || tok == stIdent || tok == stFunc || tok == stExpr))
                break;
            if (tok == stIdent && TokenIs("BETWEEN")) between = true;
        }
        if (tok == stLBracket) {
            ++depth;
            lastLBracket = FCurTokenPtr;
        } else if (tok == stRBracket) {
            --depth;
            if (subJustRead) prefixStart = FPtr;
        }
        if (tok == stSELECT) {
            TColumnQuery* ref = Cond->AddQuery();
            Store(ref->Prefix, Text(prefixStart, lastLBracket));
            tok = ReadSubQuery(ref->Query, true);
            lastEnd = FPrevTokenEnd;
            subJustRead = true;
            prev = stSELECT;
            continue;
        }
        lastEnd = FPtr;
        subJustRead = false;
        prev = tok;
        tok = GetToken();
    }
    Store(Cond->Expr, Text(first, lastEnd));
    if (Cond->QueryCount() > 0 && prefixStart < lastEnd)
        Store(Cond->AddQuery()->Prefix, Text(prefixStart, lastEnd));
    return tok;
}

TSQLToken TPgCompiler::GetValue(std::string& Value, bool InLimit) {
    TSQLToken tok = GetToken();
    if (tok == stRBracket || tok == stNone) {
        Value.clear();
        return tok;
    }
    const std::size_t first = FCurTokenPtr;
    int depth = tok == stLBracket ? 1 : 0;
    std::size_t end = FPtr;
    tok = GetToken();
    for (;;) {
        if (tok == stNone) {
            if (depth > 0) Error(MsgRBracket);
            break;
        }
        if (tok == stRBracket) {
            if (depth == 0) break;
            --depth;
        } else if (depth == 0 && IsClauseWord(tok) && !(InLimit && TokenIs("OFFSET"))) {
            break; // LIMIT n OFFSET m is kept whole; anything else of the kind is a clause
        } else if (depth > 0 || tok == stLBracket || tok == stEQ || tok == stIdent || tok == stFunc ||
                   tok == stExpr) {
            if (tok == stLBracket) ++depth;
        } else {
            break;
        }
        end = FPtr;
        tok = GetToken();
    }
    Value = Text(first, end);
    return tok;
}

TSQLToken TPgCompiler::GetOrder(TQueryExpr* Query) {
    TOrder* o = Query->AddOrder();
    TSQLToken tok = GetValue(o->Expr);
    if (tok == stASC || tok == stDESC) {
        o->Desc = tok == stDESC;
        tok = GetToken();
    }
    if (tok == stNULLS) {
        tok = GetToken();
        if (tok == stFIRST)
            o->Nulls = noFirst;
        else if (tok == stLAST)
            o->Nulls = noLast;
        else
            Error(MsgFirstLast, FPtr);
        tok = GetToken();
    }
    return tok;
}

TSQLToken TPgCompiler::GetLimit(TQueryExpr* Query) {
    TSQLToken tok = GetValue(Query->LimitCount, true);
    if (tok == stComma) {
        Query->LimitOffset = Query->LimitCount;
        tok = GetValue(Query->LimitCount, true);
    }
    return tok;
}

// ---------------------------------------------------------------------------------------------
// Single items

std::unique_ptr<TQColumn> TPgCompiler::AnalyzeColumn(const std::string& Column) {
    SetCmd(Column);
    NewScan();
    std::unique_ptr<TQColumn> col;
    TSQLToken tok = GetColumn(col);
    if (tok != stNone) Error(MsgEnd);
    NewScan();
    return col;
}

std::unique_ptr<TCond> TPgCompiler::AnalyzeWhereCond(const std::string& Cond) {
    SetCmd(Cond);
    NewScan();
    auto c = std::make_unique<TCond>();
    TSQLToken tok = GetWhereCond(c.get());
    if (tok != stNone) Error(MsgEnd);
    NewScan();
    return c;
}

void TPgCompiler::AnalyzeOrderCond(const std::string& Cond) {
    SetCmd(Cond);
    FRootQuery = std::make_unique<TQueryExpr>();
    FCurSelect = nullptr;
    NewScan();
    TSQLToken tok = GetOrder(FRootQuery.get());
    if (tok != stNone) Error(MsgEnd);
}

bool TPgCompiler::IsIdent(const std::string& Ident) {
    SetCmd(Ident);
    NewScan();
    // A text the tokenizer refuses (an open quote or bracket) is simply not an identifier.
    try {
        return GetToken() == stIdent && GetToken() == stNone;
    } catch (const ECompException&) {
        return false;
    }
}

bool TPgCompiler::IsSingleIdent(const std::string& Text) {
    TSwapScan swap(*this, Text);
    try {
        return GetToken() == stIdent && GetToken() == stNone;
    } catch (const ECompException&) {
        return false;
    }
}

void TPgCompiler::LineUp(std::string& Text) const {
    if (!LineUpItems) return;
    const std::size_t n = Text.size();
    std::string out;
    out.reserve(n);
    std::size_t i = 0;
    auto sep = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < n) {
        const char c = Text[i];
        if (sep(c) || CommentEnd(Text, i) != i) {
            // A comment separates like a blank, so removing it never glues two words together.
            for (;;) {
                if (i < n && sep(Text[i])) {
                    ++i;
                } else if (std::size_t e = i < n ? CommentEnd(Text, i) : i; e != i) {
                    i = e;
                } else {
                    break;
                }
            }
            out += ' ';
            continue;
        }
        // Quoted texts and strings are copied as they are (an unclosed one to the end).
        std::size_t e = i;
        if (c == '\'' || c == '"') {
            e = QuotedEnd(Text, i, false);
        } else if (EscapeStringAt(Text, i)) {
            e = QuotedEnd(Text, i + 1, true);
        } else if (std::size_t d = DollarDelimEnd(Text, i); d != npos) {
            e = DollarStringEnd(Text, i, d);
        } else {
            out += c;
            ++i;
            continue;
        }
        if (e == npos) e = n;
        out.append(Text, i, e - i);
        i = e;
    }
    Text = std::move(out);
}

} // namespace ostrolen
