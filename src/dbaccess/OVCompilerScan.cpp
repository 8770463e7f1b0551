// The SQL analyzer's tokenizer: the statement, its scanning position and the tokens.
#include "dbaccess/OVCompiler.hpp"

#include "dbaccess/OVCompilerLex.hpp"
#include "platform/Utf8.hpp"

#include <algorithm>
#include <strings.h>

namespace ostrolen {

using namespace compiler;

namespace {

// The constructor stores this factory as TableClass.
std::unique_ptr<TDBTable> NewDBTable() {
    return std::make_unique<TDBTable>();
}

} // namespace

// Entries are kept in alphabetical order, and GetKeyWord stops at the first entry that sorts after
// the text, so a new word must go into its sorted place and the array size must grow with it.
// KeyLen must equal the name's length. NOT yields stExpr, so it is treated like an operator.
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
    // Builds the message followed by an excerpt of Cmd split by "|" at Pos. The excerpt takes
    // about 32 characters on each side, widened outward to the nearest separator. For example, Pos
    // 100 in a 300-character command starts the left part just after the last separator at or
    // before character 68, and ends the right part at the first separator at or after character
    // 132.
    const std::int64_t L = static_cast<std::int64_t>(Cmd.size());
    // A position outside the command is clamped, so it is shown at the start or the end.
    const std::int64_t p = std::clamp<std::int64_t>(Pos, 0, L);
    // Characters are numbered from 1 here; character k is Cmd[k - 1].
    auto sep = [&](std::int64_t k) { return IsSeparator(Cmd[static_cast<std::size_t>(k - 1)]); };
    std::int64_t from; // left part: characters from + 1 .. p
    // Near the start, the whole prefix is shown.
    if (p - 32 < 1) {
        from = 0;
    } else {
        std::int64_t i = p - 32;
        while (i > 1 && !sep(i))
            --i;
        from = i;
    }
    std::int64_t to; // right part: characters p + 1 .. to
    // Near the end, the whole tail is shown.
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

// Pos counts code points of the decoded command, not UTF-8 bytes.
ECompException::ECompException(const std::string& Msg, const std::string& Cmd, std::int32_t Pos)
    : ECompException(Msg, utf8::Decode(Cmd), Pos) {}

// ---------------------------------------------------------------------------------------------
// Helpers of the analyzer

TPgCompiler::TPgCompiler() : TableClass(&NewDBTable) {}

TPgCompiler::~TPgCompiler() = default;

std::string TPgCompiler::Statement() const {
    return utf8::Encode(FCmd);
}

// Characters up to 0x20 (blanks and control characters) are trimmed from both ends. Reset then
// discards the previous parse tree. The scan position is reset only by NewScan.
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

// Starts a root query with one empty select. FCurSelect is cleared because it pointed into the old
// tree.
void TPgCompiler::Reset() {
    FRootQuery = std::make_unique<TQueryExpr>();
    FRootQuery->AddSelect();
    FCurSelect = nullptr;
}

// Follows the first member of nested query expressions down to the first plain select, and caches
// it until FCurSelect is cleared. An empty query expression gives null, which is not cached.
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

// Never returns. The position is clamped to the exception's 32-bit range.
void TPgCompiler::Error(const char* Msg, std::size_t Pos) const {
    throw ECompException(Msg, FCmd, static_cast<std::int32_t>(std::min<std::size_t>(Pos, INT32_MAX)));
}

// From and To are code-point positions; an empty or inverted range, or a start past the end, gives
// the empty string.
std::string TPgCompiler::Text(std::size_t From, std::size_t To) const {
    if (To <= From || From >= FCmd.size()) return {};
    return utf8::Encode(std::u32string_view(FCmd).substr(From, To - From));
}

void TPgCompiler::Store(std::string& Target, std::string Value) const {
    LineUp(Value);
    Target = std::move(Value);
}

// True only when FCmd[From, To) has exactly Word's length and matches it ignoring case on the
// command's side, so Word must be written in uppercase.
bool TPgCompiler::WordAt(std::size_t From, std::size_t To, std::string_view Word) const {
    if (To < From || To - From != Word.size() || To > FCmd.size()) return false;
    for (std::size_t i = 0; i < Word.size(); ++i)
        if (AsciiUpper(FCmd[From + i]) != static_cast<unsigned char>(Word[i])) return false;
    return true;
}

// These words are not in KeyWords, so they scan as identifiers and are recognized by their text.
bool TPgCompiler::IsClauseWord(TSQLToken Tok) const {
    return Tok == stIdent && (TokenIs("OFFSET") || TokenIs("FETCH") || TokenIs("FOR") || TokenIs("WINDOW"));
}

// Resets the position, nesting depth and sub-query bookkeeping before a fresh pass over FCmd.
void TPgCompiler::NewScan() {
    FPtr = FCurTokenPtr = FFunc = FFuncNameEnd = FTokenEnd = FPrevTokenEnd = 0;
    FNest = 0;
    FOpen = 0;
    FSubEnds.clear();
    FSubCache.clear();
    FSubStart.clear();
}

// ---------------------------------------------------------------------------------------------
// Tokenizer

void TPgCompiler::SkipBlanks() {
    const std::size_t n = FCmd.size();
    for (;;) {
        // Separators and comments may alternate, so both are skipped until neither starts at FPtr.
        // An unclosed comment runs to the end of the text.
        while (FPtr < n && IsSeparator(FCmd[FPtr]))
            ++FPtr;
        if (FPtr >= n) return;
        const std::size_t e = CommentEnd(FCmd, FPtr);
        if (e == FPtr) return;
        FPtr = e;
    }
}

// FPtr is on the opening quote. An unterminated string moves FPtr to the end before raising the
// error there.
void TPgCompiler::ReadString(bool Escapes) {
    const std::size_t e = QuotedEnd(FCmd, FPtr, Escapes);
    if (e == npos) {
        FPtr = FCmd.size();
        Error(MsgString, FPtr);
    }
    FPtr = e;
}

// Matches the keyword starting at FPtr by a linear pass over the sorted table. For example,
// "FROMX" matches FROM's letters but fails the delimiter test; the next entry FULL already sorts
// after it ('R' < 'U'), so the pass stops with stNone.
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
            // A keyword must end at the end of the text, a separator, "(" or ","; FPtr moves past
            // it only then.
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
    // An unclosed quoted name raises the unterminated-string error at its opening quote.
    if (unterminated) Error(MsgString, FPtr);
    if (e == npos) return false;
    FPtr = e;
    return true;
}

// Reads a dotted name such as a."b".c, one part after another.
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

// Reads an operator or other text as one fragment: at least one character, then up to a separator,
// quote, bracket, comma or the opening of a dollar-quoted string. For example, ">= 5" gives the
// fragment ">=", and "x::int" gives x, then "::int".
void TPgCompiler::ReadFragment() {
    const std::size_t n = FCmd.size();
    if (FPtr == FCurTokenPtr && FPtr < n) ++FPtr; // a token has at least one character
    while (FPtr < n) {
        char32_t c = FCmd[FPtr];
        if (IsSeparator(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == ',') break;
        // An operator may be followed directly by a dollar-quoted string (a||$$x$$).
        if (c == '$' && DollarDelimEnd(FCmd, FPtr) != npos) break;
        ++FPtr;
    }
}

TSQLToken TPgCompiler::GetToken() {
    // The previous token's end is kept so that PutBack can undo this token.
    FPrevTokenEnd = FTokenEnd;
    SkipBlanks();
    FCurTokenPtr = FPtr;
    TSQLToken t = ScanOne(true);
    FTokenEnd = FPtr;
    return t;
}

// Only one token can be undone, since only one previous end is kept.
void TPgCompiler::PutBack() {
    FPtr = FCurTokenPtr;
    FTokenEnd = FPrevTokenEnd;
}

// FuncLookahead is false for tokens inside a call, so a name there is not itself extended into a
// call; brackets are counted instead.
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
        ReadString(false);
        return stString;
    case '$':
        // A dollar-quoted string is one string token, whatever it holds.
        if (std::size_t d = DollarDelimEnd(FCmd, FPtr); d != npos) {
            const std::size_t e = DollarStringEnd(FCmd, FPtr, d);
            if (e == npos) {
                FPtr = n;
                Error(MsgString, n);
            }
            FPtr = e;
            return stString;
        }
        break;
    default:
        break;
    }
    // X'..' and B'..' literals: the letter is skipped so that ReadString starts on the quote.
    if ((c == 'X' || c == 'B') && FPtr + 1 < n && FCmd[FPtr + 1] == '\'') {
        ++FPtr;
        ReadString(false);
        return stBinary;
    }
    if (EscapeStringAt(FCmd, FPtr)) {
        ++FPtr;
        ReadString(true);
        return stString;
    }
    // Keywords are tried before typed literals and names, so a keyword is never read as an
    // identifier.
    if (IsAsciiLetter(c)) {
        TSQLToken k = GetKeyWord();
        if (k != stNone) return k;
        auto starts = [&](const char* w, std::size_t len) {
            if (FPtr + len > n) return false;
            for (std::size_t i = 0; i < len; ++i)
                if (AsciiUpper(FCmd[FPtr + i]) != static_cast<unsigned char>(w[i])) return false;
            return true;
        };
        // A typed literal needs its quote right after the type word. FPtr is moved onto the quote
        // (len - 1), and the whole literal is one stExpr token.
        std::size_t len = starts("DATE'", 5) || starts("TIME'", 5) ? 5 : starts("TIMESTAMP'", 10) ? 10 : 0;
        if (len) {
            FPtr += len - 1;
            ReadString(false);
            return stExpr;
        }
    }
    if (!GetIdent()) {
        ReadFragment();
        return stExpr;
    }
    // Inside a call, a name is a plain identifier.
    if (!FuncLookahead) return stIdent;
    const std::size_t identStart = FCurTokenPtr, identEnd = FPtr;
    SkipBlanks();
    // Blanks are skipped to look for "(", so "f (x)" is a call too. Without a bracket, FPtr
    // returns to the name's end and leaves the blanks for the next token.
    if (FPtr >= n || FCmd[FPtr] != '(') {
        FPtr = identEnd;
        return stIdent;
    }
    // A function call: the token runs to the bracket that closes the call. The tokens inside
    // are only counted, so nested calls need no recursion.
    FFunc = FPtr;
    // FFunc holds the position of the call's opening bracket, and FFuncNameEnd the end of its
    // name.
    FFuncNameEnd = identEnd;
    ++FPtr;
    int depth = 1;
    while (depth > 0) {
        SkipBlanks();
        // Each inner token gets its start, which ReadFragment needs for its at-least-one-character
        // rule.
        FCurTokenPtr = FPtr;
        TSQLToken t = ScanOne(false);
        // Reaching the end of the text before the closing bracket is an error.
        if (t == stNone) Error(MsgRBracket);
        if (t == stLBracket) ++depth;
        if (t == stRBracket) --depth;
    }
    // The token now spans from the function name through the closing bracket, with FPtr just after
    // it.
    FCurTokenPtr = identStart;
    return stFunc;
}

} // namespace ostrolen
