#include "dbaccess/OVCompiler.hpp"

#include "dataset/DbErrors.hpp"
#include "dataset/PgConnection.hpp"
#include "dataset/PgTypes.hpp"
#include "dataset/SqlParams.hpp"
#include "dbaccess/OVConnection.hpp"
#include "platform/Utf8.hpp"

#include <libpq-fe.h>
#include <strings.h>

#include <algorithm>
#include <cctype>

namespace ostrolen {

namespace {

const char* const MsgEnd = "Očekávám konec příkazu";
const char* const MsgNotSelect = "Příkaz není SELECT";
const char* const MsgRBracket = "Očekávám pravou závorku";
const char* const MsgLBracket = "Očekávám levou závorku";
const char* const MsgBy = "Očekávám BY";
const char* const MsgFrom = "Očekávám FROM";
const char* const MsgColumnDef = "Očekávám definici sloupce";
const char* const MsgColumnError = "Chyba v definici sloupce";
const char* const MsgIdent = "Očekávám identifikátor";
const char* const MsgRenameCount = "Počet identifikátorů v seznamu přejmenování je větší než počet sloupců";
const char* const MsgTable = "Očekávám jméno tabulky nebo SELECT";
const char* const MsgJoin = "Očekávám JOIN";
const char* const MsgFirstLast = "Očekávám klíčové slovo FIRST nebo LAST";
const char* const MsgString = "Řetězec není ukončený";
// Not a syntax error of SQL: the analyzer's own limit (see MaxNesting).
const char* const MsgNesting = "Příliš hluboké vnoření";

constexpr std::size_t npos = std::u32string::npos;

bool IsSeparator(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsAsciiLetter(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
char32_t AsciiUpper(char32_t c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}
bool IsWordStart(char32_t c) {
    return IsAsciiLetter(c) || c == '_' || c >= 0x80;
}
bool IsWordChar(char32_t c) {
    return IsWordStart(c) || (c >= '0' && c <= '9');
}

// End of one identifier part starting at pos (a quoted name, a word or "*"), npos when there is
// none. *unterminated is set for a quoted name without its closing quote.
std::size_t SubIdentEnd(const std::u32string& s, std::size_t pos, bool* unterminated = nullptr) {
    const std::size_t n = s.size();
    if (pos >= n) return npos;
    char32_t c = s[pos];
    if (c == '"') {
        // The closing quote is searched from the second character after the opening one.
        std::size_t k = pos + 2 < n ? s.find(U'"', pos + 2) : npos;
        if (k == npos) {
            if (unterminated) *unterminated = true;
            return npos;
        }
        return k + 1;
    }
    if (c == '*') return pos + 1;
    if (IsWordStart(c)) {
        std::size_t i = pos + 1;
        while (i < n && IsWordChar(s[i]))
            ++i;
        return i;
    }
    return npos;
}

std::string NakedName(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

std::unique_ptr<TDBTable> NewDBTable() {
    return std::make_unique<TDBTable>();
}

} // namespace

const TKeyWord KeyWords[35] = {
    {"ALL", 3, stALL},       {"AND", 3, stAND},       {"AS", 2, stAS},
    {"ASC", 3, stASC},       {"BY", 2, stBY},         {"CORRESPONDING", 13, stCORRESPONDING},
    {"CROSS", 5, stCROSS},   {"DESC", 4, stDESC},     {"DISTINCT", 8, stDISTINCT},
    {"EXCEPT", 6, stEXCEPT}, {"FIRST", 5, stFIRST},   {"FROM", 4, stFROM},
    {"FULL", 4, stFULL},     {"GROUP", 5, stGROUP},   {"HAVING", 6, stHAVING},
    {"INDEX", 5, stINDEX},   {"INNER", 5, stINNER},   {"INTERSECT", 9, stINTERSECT},
    {"INTO", 4, stINTO},     {"JOIN", 4, stJOIN},     {"LAST", 4, stLAST},
    {"LEFT", 4, stLEFT},     {"LIMIT", 5, stLIMIT},   {"NATURAL", 7, stNATURAL},
    {"NOT", 3, stExpr},      {"NULLS", 5, stNULLS},   {"ON", 2, stON},
    {"OR", 2, stOR},         {"ORDER", 5, stORDER},   {"OUTER", 5, stOUTER},
    {"RIGHT", 5, stRIGHT},   {"SELECT", 6, stSELECT}, {"UNION", 5, stUNION},
    {"USING", 5, stUSING},   {"WHERE", 5, stWHERE},
};

// ---------------------------------------------------------------------------------------------
// ECompException

std::string ECompException::Format(const std::string& Msg, const std::u32string& Cmd, std::int32_t Pos) {
    const std::int64_t L = static_cast<std::int64_t>(Cmd.size());
    const std::int64_t p = std::clamp<std::int64_t>(Pos, 0, L);
    // Characters are numbered from 1 here; character k is Cmd[k - 1].
    auto sep = [&](std::int64_t k) { return IsSeparator(Cmd[static_cast<std::size_t>(k - 1)]); };
    std::int64_t from; // left part: characters from + 1 .. p
    if (p - 32 < 1) {
        from = 0;
    } else {
        std::int64_t i = p - 32;
        while (i > 1 && !sep(i))
            --i;
        from = i;
    }
    std::int64_t to; // right part: characters p + 1 .. to
    if (p + 32 >= L) {
        to = L;
    } else {
        std::int64_t i = p + 32;
        while (i < L && !sep(i))
            ++i;
        to = i;
    }
    std::u32string left = Cmd.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(p - from));
    std::u32string right = Cmd.substr(static_cast<std::size_t>(p), static_cast<std::size_t>(to - p));
    return Msg + "\r\n\r\n" + utf8::Encode(left) + "|" + utf8::Encode(right);
}

ECompException::ECompException(const std::string& Msg, const std::u32string& Cmd, std::int32_t Pos)
    : Exception(Format(Msg, Cmd, Pos)) {}

ECompException::ECompException(const std::string& Msg, const std::string& Cmd, std::int32_t Pos)
    : ECompException(Msg, utf8::Decode(Cmd), Pos) {}

// ---------------------------------------------------------------------------------------------
// Helpers of the analyzer

// Counts one level of nesting for the lifetime of the object.
class TPgCompiler::TNest {
public:
    explicit TNest(TPgCompiler& c) : FC(c), FSaved(c.FNest) {
        if (++c.FNest > MaxNesting) c.Error(MsgNesting);
    }
    ~TNest() { FC.FNest = FSaved; }
    TNest(const TNest&) = delete;
    TNest& operator=(const TNest&) = delete;

private:
    TPgCompiler& FC;
    int FSaved;
};

// Scans another text with the tokenizer and restores the statement and position afterwards.
class TPgCompiler::TSwapScan {
public:
    TSwapScan(TPgCompiler& c, const std::string& text)
        : FC(c), FState{c.FPtr,      c.FCurTokenPtr,  c.FFunc, c.FFuncNameEnd,
                        c.FTokenEnd, c.FPrevTokenEnd, stNone} {
        FCmd.swap(c.FCmd);
        c.FCmd = utf8::Decode(text);
        c.FPtr = c.FCurTokenPtr = c.FFunc = c.FFuncNameEnd = c.FTokenEnd = c.FPrevTokenEnd = 0;
    }
    ~TSwapScan() {
        FC.FCmd.swap(FCmd);
        FC.FPtr = FState.Ptr;
        FC.FCurTokenPtr = FState.CurTokenPtr;
        FC.FFunc = FState.Func;
        FC.FFuncNameEnd = FState.FuncNameEnd;
        FC.FTokenEnd = FState.TokenEnd;
        FC.FPrevTokenEnd = FState.PrevTokenEnd;
    }
    TSwapScan(const TSwapScan&) = delete;
    TSwapScan& operator=(const TSwapScan&) = delete;

private:
    TPgCompiler& FC;
    TScanState FState;
    std::u32string FCmd;
};

TPgCompiler::TPgCompiler() : TableClass(&NewDBTable) {}

TPgCompiler::~TPgCompiler() = default;

std::string TPgCompiler::Statement() const {
    return utf8::Encode(FCmd);
}

void TPgCompiler::SetCmd(const std::string& Value) {
    std::u32string s = utf8::Decode(Value);
    std::size_t b = 0, e = s.size();
    while (b < e && s[b] <= 0x20)
        ++b;
    while (e > b && s[e - 1] <= 0x20)
        --e;
    FCmd = s.substr(b, e - b);
    Reset();
}

void TPgCompiler::Reset() {
    FRootQuery = std::make_unique<TQueryExpr>();
    FRootQuery->AddSelect();
    FCurSelect = nullptr;
}

TSelect* TPgCompiler::CurSelect() {
    if (!FCurSelect && FRootQuery) {
        TUQuery* u = FRootQuery.get();
        while (auto q = dynamic_cast<TQueryExpr*>(u)) {
            if (q->SelectCount() == 0) return nullptr;
            u = q->GetSelect(0);
        }
        FCurSelect = dynamic_cast<TSelect*>(u);
    }
    return FCurSelect;
}

std::string TPgCompiler::GetAlias(std::int32_t Index) const {
    return FRootQuery ? FRootQuery->GetAlias(Index) : std::string();
}

void TPgCompiler::Error(const char* Msg, std::size_t Pos) const {
    throw ECompException(Msg, FCmd, static_cast<std::int32_t>(std::min<std::size_t>(Pos, INT32_MAX)));
}

std::string TPgCompiler::Text(std::size_t From, std::size_t To) const {
    if (To <= From || From >= FCmd.size()) return {};
    return utf8::Encode(std::u32string_view(FCmd).substr(From, To - From));
}

void TPgCompiler::Store(std::string& Target, std::string Value) const {
    LineUp(Value);
    Target = std::move(Value);
}

void TPgCompiler::NewScan() {
    FPtr = FCurTokenPtr = FFunc = FFuncNameEnd = FTokenEnd = FPrevTokenEnd = 0;
    FNest = 0;
    FSubEnds.clear();
    FSubCache.clear();
    FSubStart.clear();
}

// ---------------------------------------------------------------------------------------------
// Tokenizer

void TPgCompiler::SkipBlanks() {
    const std::size_t n = FCmd.size();
    for (;;) {
        while (FPtr < n && IsSeparator(FCmd[FPtr]))
            ++FPtr;
        if (FPtr >= n) return;
        char32_t c = FCmd[FPtr];
        char32_t d = FPtr + 1 < n ? FCmd[FPtr + 1] : 0;
        std::size_t e;
        if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
            e = FCmd.find(U'\n', FPtr + 2);
            FPtr = e == npos ? n : e + 1;
        } else if (c == '/' && d == '*') {
            e = FCmd.find(U"*/", FPtr + 2);
            FPtr = e == npos ? n : e + 2;
        } else if (c == '{') {
            e = FCmd.find(U'}', FPtr + 1);
            FPtr = e == npos ? n : e + 1;
        } else {
            return;
        }
    }
}

void TPgCompiler::ReadString() {
    const std::size_t n = FCmd.size();
    const char32_t q = FCmd[FPtr++];
    for (;;) {
        std::size_t k = FCmd.find(q, FPtr);
        if (k == npos) {
            FPtr = n;
            Error(MsgString, n);
        }
        if (k + 1 < n && FCmd[k + 1] == q) {
            FPtr = k + 2; // a doubled quote stands for one
            continue;
        }
        FPtr = k + 1;
        return;
    }
}

TSQLToken TPgCompiler::GetKeyWord() {
    const std::size_t n = FCmd.size();
    for (const TKeyWord& k : KeyWords) {
        int cmp = 0;
        for (std::int32_t i = 0; i < k.KeyLen; ++i) {
            if (FPtr + i >= n) {
                cmp = -1;
                break;
            }
            char32_t c = AsciiUpper(FCmd[FPtr + i]);
            char32_t w = static_cast<unsigned char>(k.KeyName[i]);
            if (c != w) {
                cmp = c < w ? -1 : 1;
                break;
            }
        }
        if (cmp < 0) return stNone; // the text sorts before this entry: no keyword
        if (cmp == 0) {
            std::size_t e = FPtr + k.KeyLen;
            if (e >= n || IsSeparator(FCmd[e]) || FCmd[e] == '(' || FCmd[e] == ',') {
                FPtr = e;
                return k.KeyToken;
            }
        }
    }
    return stNone;
}

bool TPgCompiler::GetSubIdent() {
    bool unterminated = false;
    std::size_t e = SubIdentEnd(FCmd, FPtr, &unterminated);
    if (unterminated) Error(MsgString, FPtr);
    if (e == npos) return false;
    FPtr = e;
    return true;
}

bool TPgCompiler::GetIdent() {
    for (;;) {
        if (!GetSubIdent()) return false;
        if (FPtr < FCmd.size() && FCmd[FPtr] == '.') {
            ++FPtr;
            continue;
        }
        return true;
    }
}

void TPgCompiler::ReadFragment() {
    const std::size_t n = FCmd.size();
    if (FPtr == FCurTokenPtr && FPtr < n) ++FPtr; // a token has at least one character
    while (FPtr < n) {
        char32_t c = FCmd[FPtr];
        if (IsSeparator(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == ',') break;
        ++FPtr;
    }
}

TSQLToken TPgCompiler::GetToken() {
    FPrevTokenEnd = FTokenEnd;
    SkipBlanks();
    FCurTokenPtr = FPtr;
    TSQLToken t = ScanOne(true);
    FTokenEnd = FPtr;
    return t;
}

void TPgCompiler::PutBack() {
    FPtr = FCurTokenPtr;
    FTokenEnd = FPrevTokenEnd;
}

TSQLToken TPgCompiler::ScanOne(bool FuncLookahead) {
    const std::size_t n = FCmd.size();
    if (FPtr >= n) return stNone;
    const char32_t c = FCmd[FPtr];
    switch (c) {
    case ',':
        ++FPtr;
        return stComma;
    case '(':
        ++FPtr;
        return stLBracket;
    case ')':
        ++FPtr;
        return stRBracket;
    case '=':
        ++FPtr;
        return stEQ;
    case '\'':
        ReadString();
        return stString;
    default:
        break;
    }
    if ((c == 'X' || c == 'B') && FPtr + 1 < n && FCmd[FPtr + 1] == '\'') {
        ++FPtr;
        ReadString();
        return stBinary;
    }
    if (IsAsciiLetter(c)) {
        TSQLToken k = GetKeyWord();
        if (k != stNone) return k;
        auto starts = [&](const char* w, std::size_t len) {
            if (FPtr + len > n) return false;
            for (std::size_t i = 0; i < len; ++i)
                if (AsciiUpper(FCmd[FPtr + i]) != static_cast<unsigned char>(w[i])) return false;
            return true;
        };
        std::size_t len = starts("DATE'", 5) || starts("TIME'", 5) ? 5 : starts("TIMESTAMP'", 10) ? 10 : 0;
        if (len) {
            FPtr += len - 1;
            ReadString();
            return stExpr;
        }
    }
    if (!GetIdent()) {
        ReadFragment();
        return stExpr;
    }
    if (!FuncLookahead) return stIdent;
    const std::size_t identStart = FCurTokenPtr, identEnd = FPtr;
    SkipBlanks();
    if (FPtr >= n || FCmd[FPtr] != '(') {
        FPtr = identEnd;
        return stIdent;
    }
    // A function call: the token runs to the bracket that closes the call. The tokens inside
    // are only counted, so nested calls need no recursion.
    FFunc = FPtr;
    FFuncNameEnd = identEnd;
    ++FPtr;
    int depth = 1;
    while (depth > 0) {
        SkipBlanks();
        FCurTokenPtr = FPtr;
        TSQLToken t = ScanOne(false);
        if (t == stNone) Error(MsgRBracket);
        if (t == stLBracket) ++depth;
        if (t == stRBracket) --depth;
    }
    FCurTokenPtr = identStart;
    return stFunc;
}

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

std::unique_ptr<TUQuery> TPgCompiler::Collapse(std::unique_ptr<TQueryExpr> Query) {
    // A bracketed expression of one member and no ORDER BY stands for that member (its LIMIT
    // values go with it).
    if (Query->SelectCount() == 1 && Query->OrderCount() == 0) return std::move(Query->FSelects.front());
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
            tok = AnalyzeQuery(qp);
            if (tok != stRBracket) Error(MsgRBracket);
            tok = GetToken();
            if (qp->SelectCount() == 1 && qp->OrderCount() == 0)
                QueryExpr->FSelects.back() = std::move(qp->FSelects.front());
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
    if (tok == stDISTINCT)
        Select->FDistinct = true;
    else
        PutBack();
    do {
        std::unique_ptr<TQColumn> col;
        tok = GetColumn(col);
        Select->FSelect.push_back(std::move(col));
    } while (tok == stComma);
    if (tok == stNone) return tok; // no FROM clause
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
    TSQLToken tok = AnalyzeQuery(q.get());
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
    for (;;) {
        if (tok == stNone) {
            if (depth > 0) Error(MsgRBracket);
            break;
        }
        if (depth == 0 && (tok == stComma || tok == stFROM || tok == stAS || tok == stINTO)) break;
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
            continue;
        }
        lastEnd = FPtr;
        subJustRead = false;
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

TSQLToken TPgCompiler::GetTable(std::unique_ptr<TGTable>& Item) {
    TNest nest(*this);
    int count = 0;
    TSQLToken tok = GetToken();
    while (tok == stLBracket) {
        ++count;
        tok = GetToken();
    }
    std::unique_ptr<TGTable> item;
    bool isFunc = false;
    if (tok == stIdent) {
        std::unique_ptr<TDBTable> t = TableClass();
        t->Name = TokenText();
        tok = GetToken();
        if (tok == stINDEX) {
            tok = GetToken();
            t->Index = TokenText();
            tok = GetToken();
        }
        item = std::move(t);
    } else if (tok == stFunc) {
        // A set-returning function creates no item. An alias and a rename list after it are read
        // but not kept: there is no item to name, and its columns are not the select list's.
        isFunc = true;
        tok = GetToken();
    } else if (tok == stSELECT) {
        PutBack();
        auto q = std::make_unique<TQueryExpr>();
        tok = AnalyzeQuery(q.get());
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
        for (std::int32_t i = 0;; ++i) {
            if (GetToken() != stIdent) Error(MsgIdent);
            if (!isFunc) {
                TSelect* cs = CurSelect();
                if (!cs || i >= cs->ColumnCount()) Error(MsgRenameCount);
                cs->GetColumn(i)->Alias = TokenText();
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
    while (tok == stCROSS || tok == stNATURAL || tok == stINNER || tok == stLEFT || tok == stRIGHT ||
           tok == stFULL || tok == stJOIN) {
        // Every join deepens the tree by one level.
        if (++FNest > MaxNesting) Error(MsgNesting);
        auto join = std::make_unique<TJoin>();
        join->DstTable.GTable = std::move(item);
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
        tok = GetTable(join->SrcTable.GTable);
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
            while (tok == stAND || tok == stOR || tok == stEQ || tok == stString || tok == stIdent ||
                   tok == stFunc || tok == stExpr) {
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
        while (count > 0 && tok == stRBracket) {
            --count;
            tok = GetToken();
        }
        GetJoinAttrs(join.get());
        if (join->JoinType.Contains(stWizardable)) {
            join->DstTable.Table->FJoin.push_back(join.get());
            join->SrcTable.Table->FJoin.push_back(join.get());
        }
        if (!FNotInsertable) SetMaster(join.get());
        item = std::move(join);
    }
    Item = std::move(item);
    return tok;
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
    for (;;) {
        if (tok == stNone) {
            if (depth > 0) Error(MsgRBracket);
            break;
        }
        if (depth == 0 && !(tok == stLBracket || tok == stALL || tok == stEQ || tok == stString ||
                            tok == stBinary || tok == stIdent || tok == stFunc || tok == stExpr))
            break;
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
            continue;
        }
        lastEnd = FPtr;
        subJustRead = false;
        tok = GetToken();
    }
    Store(Cond->Expr, Text(first, lastEnd));
    if (Cond->QueryCount() > 0 && prefixStart < lastEnd)
        Store(Cond->AddQuery()->Prefix, Text(prefixStart, lastEnd));
    return tok;
}

TSQLToken TPgCompiler::GetValue(std::string& Value) {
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
    TSQLToken tok = GetValue(Query->LimitCount);
    if (tok == stComma) {
        Query->LimitOffset = Query->LimitCount;
        tok = GetValue(Query->LimitCount);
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
    // Length of a comment starting at j, 0 when none starts there.
    auto comment = [&](std::size_t j) -> std::size_t {
        char c = Text[j], d = j + 1 < n ? Text[j + 1] : 0;
        std::size_t e;
        if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
            e = Text.find('\n', j + 2);
            return (e == std::string::npos ? n : e + 1) - j;
        }
        if (c == '/' && d == '*') {
            e = Text.find("*/", j + 2);
            return (e == std::string::npos ? n : e + 2) - j;
        }
        if (c == '{') {
            e = Text.find('}', j + 1);
            return (e == std::string::npos ? n : e + 1) - j;
        }
        return 0;
    };
    while (i < n) {
        char c = Text[i];
        if (sep(c) || comment(i)) {
            // A comment separates like a blank, so removing it never glues two words together.
            for (;;) {
                if (i < n && sep(Text[i])) {
                    ++i;
                } else if (std::size_t k = i < n ? comment(i) : 0) {
                    i += k;
                } else {
                    break;
                }
            }
            out += ' ';
            continue;
        }
        if (c == '\'' || c == '"') {
            std::size_t j = i + 1;
            for (;;) {
                std::size_t k = Text.find(c, j);
                if (k == std::string::npos) {
                    j = n;
                    break;
                }
                if (k + 1 < n && Text[k + 1] == c) {
                    j = k + 2;
                    continue;
                }
                j = k + 1;
                break;
            }
            out.append(Text, i, j - i);
            i = j;
            continue;
        }
        out += c;
        ++i;
    }
    Text = std::move(out);
}

// ---------------------------------------------------------------------------------------------
// Join resolution

void TPgCompiler::GetJoinAttrs(TJoin* Join) {
    std::string dstAlias, dstAttr, srcAlias, srcAttr;
    if (Join->JoinType.Contains(stON)) {
        if (IsEqualJoin(Join->Cond, dstAlias, dstAttr, srcAlias, srcAttr) != stEQ) FNotInsertable = true;
    } else if (Join->JoinType.Contains(stUSING)) {
        if (Join->Cond.find(',') != std::string::npos)
            FNotInsertable = true;
        else
            dstAttr = srcAttr = Join->Cond;
    } else if (!Join->JoinType.Contains(stNATURAL)) {
        FNotInsertable = true;
    } else {
        auto dst = dynamic_cast<TDBTable*>(Join->DstTable.GTable.get());
        auto src = dynamic_cast<TDBTable*>(Join->SrcTable.GTable.get());
        if (dst && src)
            dstAttr = srcAttr = NaturalJoinColumn(*dst, *src);
        else
            FNotInsertable = true;
    }
    if (dstAttr.empty() || srcAttr.empty()) return;
    TJoinTable& D = Join->DstTable;
    TJoinTable& S = Join->SrcTable;
    if (TableFromAliasAttr(dstAlias, dstAttr, D.GTable.get(), D) &&
        TableFromAliasAttr(srcAlias, srcAttr, S.GTable.get(), S))
        Join->JoinType.Include(stWizardable);
    else if (TableFromAliasAttr(dstAlias, dstAttr, S.GTable.get(), S) &&
             TableFromAliasAttr(srcAlias, srcAttr, D.GTable.get(), D))
        Join->JoinType.Include(stWizardable);
    else
        FNotInsertable = true;
}

void TPgCompiler::SetMaster(TJoin* Join) {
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

TSQLToken TPgCompiler::IsEqualJoin(const std::string& Expr, std::string& DstTable, std::string& DstAttr,
                                   std::string& SrcTable, std::string& SrcAttr) {
    DstTable.clear();
    DstAttr.clear();
    SrcTable.clear();
    SrcAttr.clear();
    std::string a, b;
    TSQLToken op;
    {
        TSwapScan swap(*this, Expr);
        try {
            TSQLToken tok = GetToken();
            const bool bracket = tok == stLBracket;
            if (bracket) tok = GetToken();
            if (tok != stIdent) return stNone;
            a = TokenText();
            op = GetToken();
            if (op == stNone) return stNone;
            if (GetToken() != stIdent) return stNone;
            b = TokenText();
            tok = GetToken();
            if (bracket && tok == stRBracket) tok = GetToken();
            if (tok != stNone) return stNone;
        } catch (const ECompException&) {
            return stNone;
        }
    }
    DstAttr = a;
    AliasAttrFromIdent(DstAttr, DstTable);
    SrcAttr = b;
    AliasAttrFromIdent(SrcAttr, SrcTable);
    return op;
}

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

bool TPgCompiler::TableFromAliasAttr(const std::string& Alias, const std::string& Attr, TGTable* ScanTable,
                                     TJoinTable& WrTable) {
    if (!ScanTable) return false;
    bool found = false;
    auto named = dynamic_cast<TDBTable*>(ScanTable);
    if (!Alias.empty() && (SameText(Alias, ScanTable->Alias) || (named && SameText(Alias, named->Name)))) {
        found = true;
    } else if (auto j = dynamic_cast<TJoin*>(ScanTable)) {
        return TableFromAliasAttr(Alias, Attr, j->DstTable.GTable.get(), WrTable) ||
               TableFromAliasAttr(Alias, Attr, j->SrcTable.GTable.get(), WrTable);
    } else if (auto s = dynamic_cast<TSelect*>(ScanTable)) {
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
        found = Alias.empty() && GetAttrDef(ScanTable, Attr);
    }
    if (found) {
        WrTable.Table = ScanTable;
        WrTable.Attr = Attr;
    }
    return found;
}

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
    if (!Table->ColumnsNames) Table->ColumnsNames = GetColumns(Table);
    if (!Table->ColumnsNames) return true;
    const std::string a = NakedName(Attr);
    return std::any_of(Table->ColumnsNames->begin(), Table->ColumnsNames->end(),
                       [&](const std::string& c) { return SameText(NakedName(c), a); });
}

bool TPgCompiler::WhereCondToJoin(const std::string& Cond, TGTable*& DstTable, std::string& DstAttr,
                                  TGTable*& SrcTable, std::string& SrcAttr) {
    std::string dAlias, dAttr, sAlias, sAttr;
    if (IsEqualJoin(Cond, dAlias, dAttr, sAlias, sAttr) == stNone) return false;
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
        if (c->SubCondCount() == 0 && WhereCondToJoin(c->Expr, dt, da, st, sa)) {
            TGTable* rd = s->FindRoot(dt);
            TGTable* rs = s->FindRoot(st);
            if (rd && rs && rd != rs) {
                auto j = std::make_unique<TJoin>();
                j->DstTable.GTable = s->RemoveFrom(rd);
                j->DstTable.Table = dt;
                j->DstTable.Attr = da;
                j->SrcTable.GTable = s->RemoveFrom(rs);
                j->SrcTable.Table = st;
                j->SrcTable.Attr = sa;
                j->JoinType = {stON, stJOIN, stWizardable};
                j->Cond = c->Expr;
                dt->FJoin.push_back(j.get());
                st->FJoin.push_back(j.get());
                TJoin* jp = j.get();
                s->AddFrom(std::move(j));
                s->FWhere->Remove(c);
                SetMaster(jp);
                result = true;
                continue;
            }
        }
        ++i;
    }
    return result;
}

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
    FCurSelect = nullptr;
    TSelect* s = CurSelect();
    if (!s || s->ColumnCount() == 0) return;
    if (s->FSelect.front()->Expr == "*") {
        for (auto& f : s->FFrom)
            NumberTable(f.get());
        return;
    }
    for (auto& col : s->FSelect) {
        if (!IsSingleIdent(col->Expr)) continue;
        std::string attr = col->Expr, alias;
        AliasAttrFromIdent(attr, alias);
        NumberTable(TableFromAliasAttr(alias, attr));
    }
}

bool TPgCompiler::NeedsPrefix(const TGTable* SrcTable, const std::string& SrcAttr) {
    TSelect* s = CurSelect();
    if (!s) return false;
    // Every table of the block other than SrcTable, joins looked into.
    std::vector<TGTable*> stack;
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

bool TPgCompiler::InsertableJoin() const {
    if (FNotInsertable || !FRootQuery || FRootQuery->SelectCount() == 0) return false;
    auto s = dynamic_cast<TSelect*>(FRootQuery->GetSelect(0));
    return s && s->FromCount() == 1 && dynamic_cast<TJoin*>(s->GetFrom(0)) != nullptr;
}

std::string TPgCompiler::NaturalJoinColumn(const TDBTable& Dst, const TDBTable& Src) {
    return NaturalJoinLookup(Dst, Src);
}

} // namespace ostrolen

namespace ostrolen {

namespace {

bool NameStart(unsigned char c) {
    return std::isalpha(c) || c == '_' || c >= 0x80;
}
bool NameChar(unsigned char c) {
    return NameStart(c) || std::isdigit(c);
}

// Length of the quoted text or comment starting at i (0 when none starts there).
std::size_t SkipQuotedOrComment(const std::string& s, std::size_t i) {
    const std::size_t n = s.size();
    char c = s[i], d = i + 1 < n ? s[i + 1] : 0;
    std::size_t e;
    if (c == '\'' || c == '"') {
        std::size_t j = i + 1;
        for (;;) {
            e = s.find(c, j);
            if (e == std::string::npos) return n - i;
            if (e + 1 < n && s[e + 1] == c) {
                j = e + 2;
                continue;
            }
            return e + 1 - i;
        }
    }
    if (c == '-' && d == '-') {
        e = s.find('\n', i + 2);
        return (e == std::string::npos ? n : e + 1) - i;
    }
    if (c == '/' && d == '*') {
        e = s.find("*/", i + 2);
        return (e == std::string::npos ? n : e + 2) - i;
    }
    return 0;
}

std::size_t NameEnd(const std::string& s, std::size_t i) {
    while (i < s.size() && NameChar(static_cast<unsigned char>(s[i])))
        ++i;
    return i;
}

std::size_t SkipBlankChars(const std::string& s, std::size_t i) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i])))
        ++i;
    return i;
}

// ":>name" at i: the end of the name, or npos.
std::size_t OutMarkEnd(const std::string& s, std::size_t i) {
    if (i + 2 < s.size() && s[i] == ':' && s[i + 1] == '>' && NameStart(static_cast<unsigned char>(s[i + 2])))
        return NameEnd(s, i + 2);
    return std::string::npos;
}

} // namespace

TDirectedSql ParseDirectedSql(const std::string& sql) {
    TDirectedSql r;
    const std::size_t n = sql.size();
    std::size_t i = 0;
    while (i < n) {
        if (std::size_t k = SkipQuotedOrComment(sql, i)) {
            r.Text.append(sql, i, k);
            i += k;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(sql[i]);
        const bool wordStart = i == 0 || !NameChar(static_cast<unsigned char>(sql[i - 1]));
        if (wordStart && NameStart(c)) {
            std::size_t e = NameEnd(sql, i);
            std::size_t j = SkipBlankChars(sql, e);
            if (e - i == 4 && strncasecmp(sql.c_str() + i, "INTO", 4) == 0 &&
                OutMarkEnd(sql, j) != std::string::npos) {
                // INTO :>a, :>b ... : the list leaves the statement.
                for (;;) {
                    std::size_t m = OutMarkEnd(sql, j);
                    r.OutNames.push_back(sql.substr(j + 2, m - j - 2));
                    std::size_t k = SkipBlankChars(sql, m);
                    if (k < n && sql[k] == ',' &&
                        OutMarkEnd(sql, SkipBlankChars(sql, k + 1)) != std::string::npos) {
                        j = SkipBlankChars(sql, k + 1);
                        continue;
                    }
                    i = m;
                    break;
                }
                continue;
            }
            r.Text.append(sql, i, e - i);
            i = e;
            continue;
        }
        if (c == ':' && i + 1 < n && sql[i + 1] == ':') {
            r.Text += "::";
            i += 2;
            continue;
        }
        if (c == ':' && i + 2 < n && (sql[i + 1] == '<' || sql[i + 1] == '>') &&
            NameStart(static_cast<unsigned char>(sql[i + 2]))) {
            // The direction mark goes; the name stays a parameter of the statement.
            r.Text += ':';
            i += 2;
            continue;
        }
        r.Text += sql[i++];
    }
    return r;
}

void TOVSQLCommand::SetSQL(const std::string& Text) {
    FParsed = ParseDirectedSql(Text);
    FParams.clear();
    auto add = [this](const std::string& name) {
        for (const auto& p : FParams)
            if (SameText(p.Name, name)) return;
        FParams.push_back({name, Variant::Null()});
    };
    for (const auto& name : FParsed.OutNames)
        add(name);
    for (const auto& name : ParseSqlParams(FParsed.Text).Names)
        add(name);
}

Variant& TOVSQLCommand::ParamByName(const std::string& Name) {
    for (auto& p : FParams)
        if (SameText(p.Name, Name)) return p.Value;
    throw EDatabaseError("Parameter '" + Name + "' not found");
}

void TOVSQLCommand::Execute() {
    TParsedSql parsed = ParseSqlParams(FParsed.Text);
    std::vector<std::optional<std::string>> values;
    for (const auto& name : parsed.Names)
        values.push_back(PgTextOfVariant(ParamByName(name)));
    PgResultPtr r = FConnection.Execute(parsed.Text, values);
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) == 0) return;
    for (std::size_t i = 0; i < FParsed.OutNames.size(); ++i) {
        const int col = static_cast<int>(i);
        Variant& v = ParamByName(FParsed.OutNames[i]);
        if (col >= PQnfields(r.get()) || PQgetisnull(r.get(), 0, col))
            v = Variant::Null();
        else
            v = VariantFromPgText(FieldTypeOfPg(PQftype(r.get(), col)), PQgetvalue(r.get(), 0, col),
                                  static_cast<std::size_t>(PQgetlength(r.get(), 0, col)));
    }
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
    cmd.ParamByName("ColName") = "";
    cmd.ParamByName("Appl") = FConnection->GetApplicationName();
    cmd.ParamByName("DstTable") = Dst.Name;
    cmd.ParamByName("SrcTable") = Src.Name;
    cmd.Execute();
    const Variant& v = cmd.ParamByName("ColName");
    return v.IsNull() ? std::string() : v.AsString();
}

} // namespace ostrolen
