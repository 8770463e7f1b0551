/*
 * Analyzes PostgreSQL SELECT statements into a tree of query expressions, SELECT blocks, columns,
 * FROM items, joins and conditions. Most expressions are kept as text spans of the statement
 * rather than parsed further. A tokenizer works on the statement's code points with one shared set
 * of scan positions, and recursive-descent readers call GetToken and PutBack in a set order to
 * walk it. Every syntax error goes through Error, which throws ECompException showing the text
 * around the position. After the tree is built, join resolution matches equality conditions to
 * tables, and table numbering assigns TableNO. The second part strips parameter direction marks
 * from SQL text and runs it as a command, and the natural-join column lookup is built on that
 * command.
 */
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
#include <string_view>

namespace ostrolen {

namespace {

// Message texts passed to Error. ECompException adds an excerpt of the statement with a "|" at the
// failing position.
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

// npos is size_t(-1), the same value as std::string::npos. The templates below therefore use it
// for both code-point and byte strings.
constexpr std::size_t npos = std::u32string::npos;

// Only space, tab, LF and CR count as blanks. Other control characters fall into expression
// fragments.
bool IsSeparator(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsAsciiLetter(char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
// Folds only a to z, so keyword and WordAt matches are case-insensitive for ASCII letters only.
char32_t AsciiUpper(char32_t c) {
    return (c >= 'a' && c <= 'z') ? c - 32 : c;
}
// Any code point from 0x80 counts as a letter, so identifiers may hold non-ASCII characters.
// Digits may continue a word but not start one.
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
    // A lone "*" is a whole part, so GetIdent reads "t.*" as one identifier.
    if (c == '*') return pos + 1;
    if (IsWordStart(c)) {
        std::size_t i = pos + 1;
        while (i < n && IsWordChar(s[i]))
            ++i;
        return i;
    }
    return npos;
}

// Lexical rules shared by the tokenizer (on code points) and LineUp (on UTF-8 bytes); every
// delimiter is ASCII, and bytes from 0x80 up count as letters, as the code points they form do.
template <class S> bool LexWordChar(const S& s, std::size_t i) {
    // A byte of a signed char such as 0xC3 converts to a value above 0x80 as well. UTF-8 lead and
    // continuation bytes therefore count as word characters on both string kinds.
    const auto c = static_cast<std::uint32_t>(s[i]);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c >= 0x80;
}

// End of the opening delimiter of a dollar-quoted string ($$ or $tag$) at i, npos when none starts
// there. A dollar sign glued to a word belongs to the word ($ is allowed inside identifiers).
template <class S> std::size_t DollarDelimEnd(const S& s, std::size_t i) {
    const std::size_t n = s.size();
    if (i >= n || s[i] != '$') return npos;
    // A dollar glued to a preceding word or dollar starts nothing. In "a$$b" the dollars stay
    // inside the word, and the second "$" of "$$" is never taken as a new opening.
    if (i > 0 && (LexWordChar(s, i - 1) || s[i - 1] == '$')) return npos;
    std::size_t j = i + 1;
    // Examples: "$tag$" at i returns i+5, "$$" returns i+2, "$1" returns npos at once, and "$x "
    // returns npos because no closing dollar follows the tag.
    if (j < n && s[j] != '$') {
        const auto c = static_cast<std::uint32_t>(s[j]);
        if (c >= '0' && c <= '9') return npos; // $1 is a parameter
        while (j < n && LexWordChar(s, j))
            ++j;
    }
    return j < n && s[j] == '$' ? j + 1 : npos;
}

// End of the dollar-quoted string whose opening delimiter is s[i, delimEnd), npos when it is not
// closed.
template <class S> std::size_t DollarStringEnd(const S& s, std::size_t i, std::size_t delimEnd) {
    // tag is the whole opening delimiter, dollars included, and the string ends after its next
    // occurrence. For "$q$a$q$" with delimEnd 3, the tag is found at 4 and 7 is returned. Other
    // tags inside are plain content.
    const auto tag = std::basic_string_view<typename S::value_type>(s).substr(i, delimEnd - i);
    const std::size_t k = std::basic_string_view<typename S::value_type>(s).find(tag, delimEnd);
    return k == npos ? npos : k + tag.size();
}

// An escape string E'...' starts at i: the letter E not glued to a word, then a quote.
template <class S> bool EscapeStringAt(const S& s, std::size_t i) {
    // In "TYPE'x'" the E belongs to the word, so no escape string starts there.
    return i + 1 < s.size() && (s[i] == 'E' || s[i] == 'e') && s[i + 1] == '\'' &&
           (i == 0 || !LexWordChar(s, i - 1));
}

// End of the quoted text opened by the quote at i (doubled quotes stand for one; with Escapes a
// backslash takes the next character literally), npos when it is not closed.
template <class S> std::size_t QuotedEnd(const S& s, std::size_t i, bool Escapes) {
    // q is the opening character, so one routine closes both '...' and "...". Example: for 'it''s'
    // the doubled quote is skipped and the end is just after the final quote. With Escapes,
    // E'a\'b' runs to its last quote.
    const std::size_t n = s.size();
    const auto q = s[i];
    for (std::size_t j = i + 1; j < n; ++j) {
        if (Escapes && s[j] == '\\') {
            ++j;
            continue;
        }
        if (s[j] == q) {
            if (j + 1 < n && s[j + 1] == q) {
                ++j;
                continue;
            }
            return j + 1;
        }
    }
    return npos;
}

// End of the comment starting at i (the text's end when it is not closed), or i when none starts
// there. Block comments nest, as the server reads them.
template <class S> std::size_t CommentEnd(const S& s, std::size_t i) {
    const std::size_t n = s.size();
    const auto c = s[i];
    // d is 0 at the last character, so none of the two-character openers match there.
    const auto d = i + 1 < n ? s[i + 1] : 0;
    if ((c == '-' && d == '-') || (c == '/' && d == '/')) {
        const std::size_t e = std::basic_string_view<typename S::value_type>(s).find('\n', i + 2);
        return e == npos ? n : e + 1;
    }
    if (c == '/' && d == '*') {
        int depth = 1;
        std::size_t j = i + 2;
        while (j < n) {
            if (s[j] == '/' && j + 1 < n && s[j + 1] == '*') {
                ++depth;
                j += 2;
            } else if (s[j] == '*' && j + 1 < n && s[j + 1] == '/') {
                j += 2;
                if (--depth == 0) return j;
            } else {
                ++j;
            }
        }
        return n;
    }
    // Text in braces is read as a comment both by the tokenizer and by LineUp.
    if (c == '{') {
        const std::size_t e = std::basic_string_view<typename S::value_type>(s).find('}', i + 1);
        return e == npos ? n : e + 1;
    }
    return i;
}

// Strips one enclosing pair of double quotes and nothing else. Doubled quotes inside stay doubled.
// Attribute names are compared through this so quoted and bare spellings meet.
std::string NakedName(const std::string& s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// The default for TableClass, which GetTable calls once for each named table it reads.
std::unique_ptr<TDBTable> NewDBTable() {
    return std::make_unique<TDBTable>();
}

} // namespace

// GetKeyWord walks this table in order and stops at the first entry that sorts after the text. The
// entries must therefore stay in ascending ASCII order, with KeyLen equal to the length of
// KeyName. NOT maps to stExpr, so it reads as part of an expression.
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
    // Returns Msg, a blank line, then about 32 characters on each side of Pos, joined by "|". Each
    // side is widened to the nearest separator. Example: with a 20-character command and Pos 5,
    // both sides reach the ends, so the whole command is shown split after its fifth character.
    const std::int64_t L = static_cast<std::int64_t>(Cmd.size());
    const std::int64_t p = std::clamp<std::int64_t>(Pos, 0, L);
    // Characters are numbered from 1 here; character k is Cmd[k - 1].
    auto sep = [&](std::int64_t k) { return IsSeparator(Cmd[static_cast<std::size_t>(k - 1)]); };
    std::int64_t from; // left part: characters from + 1 .. p
    // When p is at most 32 the left part starts at the first character. Otherwise the scan walks
    // back from p-32 to a separator, and the left part starts just after it.
    if (p - 32 < 1) {
        from = 0;
    } else {
        std::int64_t i = p - 32;
        while (i > 1 && !sep(i))
            --i;
        from = i;
    }
    std::int64_t to; // right part: characters p + 1 .. to
    // The right part ends at the first separator at or after p+32, that separator included, or at
    // the command's end.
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

// The byte form decodes UTF-8 first, so Pos counts code points and not bytes.
ECompException::ECompException(const std::string& Msg, const std::string& Cmd, std::int32_t Pos)
    : ECompException(Msg, utf8::Decode(Cmd), Pos) {}

// ---------------------------------------------------------------------------------------------
// Helpers of the analyzer

// Counts one level of nesting for the lifetime of the object.
class TPgCompiler::TNest {
public:
    // Raises MsgNesting once FNest exceeds MaxNesting. The destructor is not run after that throw,
    // and the raised FNest stays until NewScan resets it.
    explicit TNest(TPgCompiler& c) : FC(c), FSaved(c.FNest) {
        if (++c.FNest > MaxNesting) c.Error(MsgNesting);
    }
    // Restoring the saved value, rather than decrementing, also drops the increments ReadJoins
    // makes directly while its GetTable's TNest is alive.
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
    // Swaps the command text with the decoded text and zeroes the six scan positions. FNest, FOpen
    // and the sub-query maps are shared with the outer scan. The destructor swaps back on every
    // exit, so a return or an exception inside a scan leaves the statement as it was.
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

// Trims code points up to 0x20 at both ends, so "  SELECT 1 \n" becomes "SELECT 1". Reset then
// replaces the tree, so any compiled result is lost.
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

// The root gets one empty block, so CurSelect finds a block even before Compile.
void TPgCompiler::Reset() {
    FRootQuery = std::make_unique<TQueryExpr>();
    FRootQuery->AddSelect();
    FCurSelect = nullptr;
}

// The result is cached in FCurSelect. It follows the first member of each query expression down to
// a TSelect, and gives nullptr when an expression has no member. AnalyzeQuery points the cache at
// the block being read and restores it afterwards.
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

// Always throws. The position is capped at INT32_MAX to fit ECompException's int.
void TPgCompiler::Error(const char* Msg, std::size_t Pos) const {
    throw ECompException(Msg, FCmd, static_cast<std::int32_t>(std::min<std::size_t>(Pos, INT32_MAX)));
}

std::string TPgCompiler::Text(std::size_t From, std::size_t To) const {
    // Gives empty text for an empty or inverted range, or for a start past the end. substr cuts a
    // To past the end down to the end.
    if (To <= From || From >= FCmd.size()) return {};
    return utf8::Encode(std::u32string_view(FCmd).substr(From, To - From));
}

void TPgCompiler::Store(std::string& Target, std::string Value) const {
    LineUp(Value);
    Target = std::move(Value);
}

// Word must be given in upper case. WordAt(p, p+4, "ONLY") matches "only" and "Only" but never a
// longer span.
bool TPgCompiler::WordAt(std::size_t From, std::size_t To, std::string_view Word) const {
    if (To < From || To - From != Word.size() || To > FCmd.size()) return false;
    for (std::size_t i = 0; i < Word.size(); ++i)
        if (AsciiUpper(FCmd[From + i]) != static_cast<unsigned char>(Word[i])) return false;
    return true;
}

bool TPgCompiler::IsClauseWord(TSQLToken Tok) const {
    // These words are not in KeyWords, so they arrive as stIdent. At depth 0 they end a column, a
    // condition or a value.
    return Tok == stIdent && (TokenIs("OFFSET") || TokenIs("FETCH") || TokenIs("FOR") || TokenIs("WINDOW"));
}

// Also empties the sub-query cache, so sub-queries cached from one statement never reach the next.
// It is called before and after each analysis.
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
        while (FPtr < n && IsSeparator(FCmd[FPtr]))
            ++FPtr;
        if (FPtr >= n) return;
        const std::size_t e = CommentEnd(FCmd, FPtr);
        if (e == FPtr) return;
        FPtr = e;
    }
}

// Expects FPtr at the opening quote. An unclosed string moves FPtr to the end and raises MsgString
// there.
void TPgCompiler::ReadString(bool Escapes) {
    const std::size_t e = QuotedEnd(FCmd, FPtr, Escapes);
    if (e == npos) {
        FPtr = FCmd.size();
        Error(MsgString, FPtr);
    }
    FPtr = e;
}

// Example: for "FROM x", the entry "FIRST" sorts before the text (I < R), so the scan goes on.
// "FROM" then matches, is followed by a blank, and stFROM is returned with FPtr past it. Text that
// ends before a keyword does sorts before it, which ends the scan.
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
            // A match must be followed by the end, a blank, "(" or ",". Otherwise the scan
            // continues, which is how "ASC" passes over the entry "AS".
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
    // An unclosed quoted name raises here instead of returning false.
    if (unterminated) Error(MsgString, FPtr);
    if (e == npos) return false;
    FPtr = e;
    return true;
}

// Parts joined by dots form one identifier, as in s."T".*. When the part after a dot is missing,
// false is returned with FPtr already past the dot. ScanOne's ReadFragment then continues from
// there, so "a.+b" becomes a single stExpr token.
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
    // The forced step guarantees progress on a first character that matches nothing else. For
    // "$1", which is not a dollar quote, the "$" is taken and the fragment continues with "1".
    if (FPtr == FCurTokenPtr && FPtr < n) ++FPtr; // a token has at least one character
    while (FPtr < n) {
        char32_t c = FCmd[FPtr];
        // Runs of operator characters stay together. "x<=1" gives the identifier x, then one token
        // "<=1", while "=" alone is stEQ.
        if (IsSeparator(c) || c == '"' || c == '\'' || c == '(' || c == ')' || c == ',') break;
        // An operator may be followed directly by a dollar-quoted string (a||$$x$$).
        if (c == '$' && DollarDelimEnd(FCmd, FPtr) != npos) break;
        ++FPtr;
    }
}

TSQLToken TPgCompiler::GetToken() {
    // Only one previous end is kept, so PutBack can step back one token and not two.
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

// The order of checks matters. Single characters and strings come first, then X'..' and B'..',
// escape strings, keywords and typed literals, and identifiers last. X'01' must not read as the
// identifier X followed by a string.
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
    // Only upper-case X and B qualify. x'01' is read as the identifier x followed by a string
    // token.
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
    if (IsAsciiLetter(c)) {
        TSQLToken k = GetKeyWord();
        if (k != stNone) return k;
        auto starts = [&](const char* w, std::size_t len) {
            if (FPtr + len > n) return false;
            for (std::size_t i = 0; i < len; ++i)
                if (AsciiUpper(FCmd[FPtr + i]) != static_cast<unsigned char>(w[i])) return false;
            return true;
        };
        // DATE', TIME' and TIMESTAMP' qualify only when the quote follows immediately. FPtr moves
        // to the quote, and the whole literal becomes one stExpr.
        std::size_t len = starts("DATE'", 5) || starts("TIME'", 5) ? 5 : starts("TIMESTAMP'", 10) ? 10 : 0;
        if (len) {
            FPtr += len - 1;
            ReadString(false);
            return stExpr;
        }
    }
    // Numbers, operators and anything else that is neither word nor quote become a fragment.
    if (!GetIdent()) {
        ReadFragment();
        return stExpr;
    }
    // Inside a function call the nested names are plain identifiers, and the brackets are only
    // counted.
    if (!FuncLookahead) return stIdent;
    const std::size_t identStart = FCurTokenPtr, identEnd = FPtr;
    // Blanks and comments may stand between a name and its bracket, so "count (x)" is a call. With
    // no bracket, FPtr returns to the name's end and the skipped text is scanned again.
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
    // Everything up to the matching bracket belongs to this one stFunc token, a SELECT included. A
    // sub-query among a call's arguments is therefore never modelled on its own. An unclosed call
    // raises MsgRBracket.
    while (depth > 0) {
        SkipBlanks();
        FCurTokenPtr = FPtr;
        TSQLToken t = ScanOne(false);
        if (t == stNone) Error(MsgRBracket);
        if (t == stLBracket) ++depth;
        if (t == stRBracket) --depth;
    }
    // The inner loop moved FCurTokenPtr. Setting it back makes the token span from the name to
    // just past the closing bracket.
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
    // One ";" token may follow the statement. Any other leftover token raises MsgEnd.
    if (tok != stNone && FCurTokenPtr < FCmd.size() && FCmd[FCurTokenPtr] == ';') tok = GetToken();
    if (tok != stNone) Error(MsgEnd);
    // The second NewScan drops the sub-queries cached during analysis before the tables are
    // numbered.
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

// Reads members joined by set operators, then the expression's ORDER BY and LIMIT. Example:
// "(SELECT a FROM t) UNION SELECT b FROM u ORDER BY 1" gives two blocks. The first, collapsed out
// of its brackets, has Assoc stUNION, and one order item "1" belongs to the whole expression.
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
            // FOpen counts enclosing brackets, so a ")" at depth 0 ends a column of the inner
            // query instead of raising.
            ++FOpen;
            tok = AnalyzeQuery(qp);
            --FOpen;
            if (tok != stRBracket) Error(MsgRBracket);
            tok = GetToken();
            // The bracketed expression is replaced by its only member in place. qp is not used
            // after this.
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
            // Any set operator makes the statement not insertable.
            FNotInsertable = true;
        }
        // Only another member, a bracket or a SELECT, continues the loop. Anything else ends the
        // members.
        if (tok != stLBracket && tok != stSELECT) break;
    }
    if (tok == stORDER) {
        if (GetToken() != stBY) Error(MsgBy);
        do
            tok = GetOrder(QueryExpr);
        while (tok == stComma);
    }
    if (tok == stLIMIT) tok = GetLimit(QueryExpr);
    // FCurTokenPtr is the start of the token that ended the expression. ORDER BY and LIMIT are
    // included in the text, but a closing bracket is not.
    QueryExpr->SourceText = Text(start, FCurTokenPtr);
    FCurSelect = saved;
    return tok;
}

// Called after the opening bracket. Keeps the raw text from the first token to the end of the last
// one before the first ")", and gives empty text for "()". Returns the token after the bracket,
// and raises if the text ends first.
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

// ALL, CORRESPONDING and its BY list are recorded on the member left of the operator. The token
// after them is returned for AnalyzeQuery to test for the next member.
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
    // GetColumn always sets col, so each comma-separated item yields a column.
    do {
        std::unique_ptr<TQColumn> col;
        tok = GetColumn(col);
        Select->FSelect.push_back(std::move(col));
    } while (tok == stComma);
    // No FROM clause: the block ends with the text, its bracket, a set operator, ORDER BY or LIMIT.
    if (tok == stNone || tok == stRBracket || tok == stUNION || tok == stEXCEPT || tok == stINTERSECT ||
        tok == stORDER || tok == stLIMIT)
        return tok;
    // A WHERE or GROUP without FROM is not in the list above, so it raises here.
    if (tok != stFROM) Error(MsgFrom);
    do {
        std::unique_ptr<TGTable> item;
        tok = GetTable(item);
        // A set-returning function gives no item, and nothing is stored for it.
        if (item) Select->FFrom.push_back(std::move(item));
    } while (tok == stComma);
    // Each GetWhereConds call adds one top-level condition, and its Assoc records the AND or OR
    // that follows.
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
        // HAVING is read only after GROUP BY. Otherwise it is returned to the caller unread.
        if (tok == stHAVING) {
            Select->FHaving = std::make_unique<TConds>();
            do
                tok = GetWhereConds(*Select->FHaving);
            while (tok == stAND || tok == stOR);
        }
    }
    return tok;
}

// Expects the current token to be SELECT. With Reuse, a sub-query already read from the same
// start, and moved into FSubCache by Harvest, is taken back together with the scan state it ended
// with. A sub-query inside several single-condition brackets is then analyzed once, not once per
// bracket level.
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
    // Steps back so AnalyzeQuery's first GetToken reads the SELECT again.
    PutBack();
    auto q = std::make_unique<TQueryExpr>();
    ++FOpen;
    TSQLToken tok = AnalyzeQuery(q.get());
    --FOpen;
    Result = Collapse(std::move(q));
    // Records where a fresh read stopped and which token it returned, so a later reuse resumes at
    // exactly that point. FSubStart lets Harvest find the start from the query object.
    FSubEnds[start] = TScanState{FPtr, FCurTokenPtr, FFunc, FFuncNameEnd, FTokenEnd, FPrevTokenEnd, tok};
    FSubStart[Result.get()] = start;
    return tok;
}

// Walks the conditions and their groups, moving each sub-query that ReadSubQuery registered out of
// the tree into FSubCache, keyed by its start. It must run before a group is deleted, or those
// sub-queries would be destroyed and read again.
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

// Reads one select-list item up to a terminator at bracket depth 0. Example: "a + (SELECT max(x)
// FROM t) * 2 AS m" gives Expr "a + (SELECT max(x) FROM t) * 2" and one sub-query with Prefix "a +
// ". A trailing query entry takes Prefix " * 2", and the alias is m.
TSQLToken TPgCompiler::GetColumn(std::unique_ptr<TQColumn>& Column) {
    TSQLToken tok = GetToken();
    // A list item never starts with FROM, so "SELECT FROM t" is refused.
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
            // GROUP continues the column only after WITHIN, as in "WITHIN GROUP (ORDER BY x)".
            // prevStart and prevEnd hold the span of the previous token for WordAt.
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
            // After a sub-query's closing bracket, the next prefix begins just past it.
            if (subJustRead) prefixStart = FPtr;
        }
        if (tok == stSELECT) {
            TColumnQuery* ref = col->AddQuery();
            Store(ref->Prefix, Text(prefixStart, lastLBracket));
            tok = ReadSubQuery(ref->Query, false);
            // FPrevTokenEnd is the end of the sub-query's text, before the token that ended it.
            // That token is handled by the next pass, so the loop continues without GetToken.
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
    // A trailing prefix is added only when text follows the last sub-query.
    if (col->QueryCount() > 0 && prefixStart < lastEnd)
        Store(col->AddQuery()->Prefix, Text(prefixStart, lastEnd));
    // An alias without AS is not split off. "a b" stays as the expression "a b".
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

// Reads one FROM item: any opening brackets, ONLY or LATERAL, then a table name, a function call
// or a sub-query, followed by its alias, a rename list and joins. FItemStart records the item's
// start for errors that ReadJoins raises about it.
TSQLToken TPgCompiler::GetTable(std::unique_ptr<TGTable>& Item, bool AllowJoins) {
    TNest nest(*this);
    int count = 0;
    TSQLToken tok = GetToken();
    for (;;) {
        // count holds the opening brackets before the item. They are closed after the item, after
        // its alias, or by ReadJoins through its Count.
        while (tok == stLBracket) {
            ++count;
            tok = GetToken();
        }
        // ONLY (without descendant tables) and LATERAL (may refer to the items before it) qualify
        // the item that follows; they name nothing themselves.
        if (tok == stFunc &&
            (WordAt(FCurTokenPtr, FFuncNameEnd, "ONLY") || WordAt(FCurTokenPtr, FFuncNameEnd, "LATERAL"))) {
            // "LATERAL (SELECT ...)" was scanned as one function call. Rewinding to its bracket
            // makes the next token the "(", which the loop counts.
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
        // INDEX takes the next token's text as the index name.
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
        // FOpen is raised only for a bracketed sub-query, so that its ")" ends the inner columns.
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
            // A named table is no TUQuery, and a rename list after it raises MsgEnd.
            if (!dynamic_cast<TUQuery*>(item.get())) Error(MsgEnd);
            target = FirstSelect(item.get());
        }
        for (std::int32_t i = 0;; ++i) {
            if (GetToken() != stIdent) Error(MsgIdent);
            if (!isFunc) {
                // The i-th name becomes the alias of the i-th column of the first block. More
                // names than columns raise MsgRenameCount.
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
    // Passes on the unclosed bracket count, so joins written inside the item's brackets can still
    // be read and the brackets closed after them.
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
        // The item read so far becomes the join's Dst side, and the item after JOIN its Src side.
        auto join = std::make_unique<TJoin>();
        join->DstTable.GTable = std::move(Item);
        // CROSS stands alone. NATURAL may precede INNER or LEFT, RIGHT or FULL with an optional
        // OUTER. A plain JOIN leaves the set empty.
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
        // Only a join that takes ON or USING can still lack them, so only such a join takes the
        // joins that follow as its right side. The nested read starts with its own count of 0.
        const bool qualified = !join->JoinType.Contains(stCROSS) && !join->JoinType.Contains(stNATURAL);
        tok = GetTable(join->SrcTable.GTable, false);
        // The right side is missing when it was a function call. The error points at that item's
        // start.
        if (!join->SrcTable.GTable) Error(MsgTable, FItemStart);
        if (qualified && IsJoinWord(tok)) {
            int none = 0;
            tok = ReadJoins(join->SrcTable.GTable, tok, none, true);
        }
        if (tok == stON) {
            join->JoinType.Include(stON);
            tok = GetToken();
            int inner = 0;
            // Leading brackets of the condition are counted and matched after it, so Cond holds
            // the text without them.
            while (tok == stLBracket) {
                ++inner;
                tok = GetToken();
            }
            const std::size_t first = FCurTokenPtr;
            std::size_t end = first;
            // Collection stops at the first token that cannot belong to a simple condition, such
            // as an unmatched bracket, WHERE or a clause word. For "ON a.x = b.y WHERE ...", Cond
            // is "a.x = b.y".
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
        // Closes the brackets around the whole join. Count is the caller's counter, so GetTable
        // sees them closed.
        while (Count > 0 && tok == stRBracket) {
            --Count;
            tok = GetToken();
        }
        GetJoinAttrs(join.get());
        // Only a join whose sides GetJoinAttrs resolved is registered on both resolved tables.
        if (join->JoinType.Contains(stWizardable)) {
            join->DstTable.Table->FJoin.push_back(join.get());
            join->SrcTable.Table->FJoin.push_back(join.get());
        }
        // The master side is decided only while the statement is still insertable.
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

// Reads one condition. A bracketed group reads its members as sub-conditions. Example: "(a = 1 OR
// b = 2) AND c = 3" keeps a group of two and returns AND. "(a + b) = c" reads only one member, so
// it is rewound and kept whole as text.
TSQLToken TPgCompiler::GetWhereConds(TConds& Conds) {
    TNest nest(*this);
    TCond* cond = Conds.AddCond();
    // Saved before the first token, so the rewind below can read the same text again as one
    // condition.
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

// Reads one condition as text up to a token at depth 0 that cannot continue it, such as AND or OR,
// a keyword, a comma or an unmatched ")". Sub-queries are recorded with prefixes as in GetColumn.
// "= ALL (SELECT ...)" continues because stALL is allowed.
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
            // Example: in "x BETWEEN 1 AND 5 AND y" the first AND is kept and the second ends the
            // condition.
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

// Reads a GROUP BY, ORDER BY or LIMIT value and gives empty text at ")" or at the end. The first
// token is always taken. After it, only brackets, "=", names, calls and fragments continue at
// depth 0. Example: "a + 1 DESC" gives "a + 1".
TSQLToken TPgCompiler::GetValue(std::string& Value, bool InLimit) {
    TSQLToken tok = GetToken();
    if (tok == stRBracket || tok == stNone) {
        Value.clear();
        return tok;
    }
    const std::size_t first = FCurTokenPtr;
    // A leading "(" opens depth 1, so "(a) + b" is read whole.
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
    // ASC and DESC are optional. Desc stays at its initial value when neither is written.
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
    // "LIMIT a, b" moves the first value to the offset and reads the second as the count. "LIMIT
    // 10 OFFSET 5" is stored whole in LimitCount.
    if (tok == stComma) {
        Query->LimitOffset = Query->LimitCount;
        tok = GetValue(Query->LimitCount, true);
    }
    return tok;
}

// ---------------------------------------------------------------------------------------------
// Single items

std::unique_ptr<TQColumn> TPgCompiler::AnalyzeColumn(const std::string& Column) {
    // SetCmd replaces the statement and the tree. The single-item analyzers below, all but
    // IsSingleIdent, cannot run against a compiled statement that is still needed.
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
    // The order item goes into a fresh root, and the tree's other parts stay empty.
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
        // True only for exactly one identifier token. `s."T"` qualifies, but "count(x)" is stFunc
        // and "a b" is two tokens.
        return GetToken() == stIdent && GetToken() == stNone;
    } catch (const ECompException&) {
        return false;
    }
}

bool TPgCompiler::IsSingleIdent(const std::string& Text) {
    // The same test as IsIdent, but run on a swapped text. The current statement, its tree and its
    // scan positions survive, so it can be used after Compile.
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
    // An empty lookup, or a condition that is not an equality, leaves the join unresolved.
    if (dstAttr.empty() || srcAttr.empty()) return;
    TJoinTable& D = Join->DstTable;
    TJoinTable& S = Join->SrcTable;
    // The condition may name the sides in either order. "b.y = a.x" over "a JOIN b" resolves
    // through the swapped attempt.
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
    // Either side's Table may be null when the join was not resolved. The name is then empty.
    auto name = [](const TGTable* t) -> std::string {
        if (auto d = dynamic_cast<const TDBTable*>(t)) return d->Name;
        return t ? t->Alias : std::string();
    };
    // TPgCompiler's own IsUniKey returns false. With it, every join that reaches here sets
    // FNotInsertable.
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

// Accepts "x op y", optionally in one pair of brackets, with x and y names, and returns op's
// token. Example: "(t.a = u.b)" gives stEQ with "t", "a", "u" and "b". "a<b" scans "<b" as one
// token and gives stNone. The outputs stay cleared on stNone.
TSQLToken TPgCompiler::IsEqualJoin(const std::string& Expr, std::string& DstTable, std::string& DstAttr,
                                   std::string& SrcTable, std::string& SrcAttr) {
    DstTable.clear();
    DstAttr.clear();
    SrcTable.clear();
    SrcAttr.clear();
    std::string a, b;
    TSQLToken op;
    {
        // The scan runs on Expr and returns inside this scope. The swap's destructor restores the
        // statement before the names are split.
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

// Splits at the first part only. `t."Col"` gives the alias "t" and `"Col"` with its quotes, and
// "s.t.c" gives the alias "s" and the attribute "t". Text that does not start with a name part
// leaves Attr unchanged.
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

// Searches ScanTable for the item that the alias names, or, with no alias, that holds the
// attribute, and writes the result to WrTable. Joins return the inner table they find. A derived
// table that contains a match writes itself, overwriting the inner result.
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
        // Reached only for items that are not joins or queries. With a non-empty alias that did
        // not match, the result is false.
        found = Alias.empty() && GetAttrDef(ScanTable, Attr);
    }
    if (found) {
        WrTable.Table = ScanTable;
        WrTable.Attr = Attr;
    }
    return found;
}

// Like the search above, but it looks only into joins. A derived table matches only by its own
// alias, or by GetAttrDef when no alias is given.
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
    // The first FROM item that matches wins. With no alias and no column lists, that is always the
    // first item.
    for (auto& f : s->FFrom)
        if (TGTable* r = FindAliasAttr(Alias, Attr, f.get())) return r;
    return nullptr;
}

std::optional<std::vector<std::string>> TPgCompiler::GetColumns(TGTable*) {
    // Gives no column list, so GetAttrDef takes every attribute as present.
    return std::nullopt;
}

// Without a column list nothing says the attribute is missing, so it is taken to be there: a
// join on unprefixed names still resolves, and NeedsPrefix errs on the side of a prefix.
bool TPgCompiler::GetAttrDef(TGTable* Table, const std::string& Attr) {
    if (!Table) return false;
    // A list, once fetched, is cached in ColumnsNames. A nullopt result is asked for again on each
    // call.
    if (!Table->ColumnsNames) Table->ColumnsNames = GetColumns(Table);
    if (!Table->ColumnsNames) return true;
    // Names are compared with SameText after NakedName strips their quotes.
    const std::string a = NakedName(Attr);
    return std::any_of(Table->ColumnsNames->begin(), Table->ColumnsNames->end(),
                       [&](const std::string& c) { return SameText(NakedName(c), a); });
}

bool TPgCompiler::WhereCondToJoin(const std::string& Cond, TGTable*& DstTable, std::string& DstAttr,
                                  TGTable*& SrcTable, std::string& SrcAttr) {
    std::string dAlias, dAttr, sAlias, sAttr;
    // Only an operator compares two columns; a word there (IS NULL, LIKE x) reads a name as a
    // column that is none.
    const TSQLToken op = IsEqualJoin(Cond, dAlias, dAttr, sAlias, sAttr);
    // stExpr covers operators such as "<" or "<>", so such a comparison becomes a join too.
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
            // The two names must resolve to different root FROM items. Joining an item to itself
            // is skipped.
            TGTable* rd = s->FindRoot(dt);
            TGTable* rs = s->FindRoot(st);
            if (rd && rs && rd != rs) {
                auto j = std::make_unique<TJoin>();
                // Both roots are moved out of FROM into the new join, which is then added back as
                // one item. The condition's text becomes the join's Cond.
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

// Numbers leaf items depth-first, the Dst side before the Src side. A table that already has a
// number keeps it, so a table reached twice is numbered once.
void TPgCompiler::NumberTable(TGTable* Table) {
    if (!Table) return;
    if (auto j = dynamic_cast<TJoin*>(Table)) {
        NumberTable(j->DstTable.GTable.get());
        NumberTable(j->SrcTable.GTable.get());
        return;
    }
    if (Table->TableNO == 0) Table->TableNO = ++FTableNO;
}

// Numbers the first block's tables. When the first column is "*", every FROM item is numbered in
// order. Otherwise only the tables named by plain-identifier columns are numbered, in column
// order. "SELECT b.y, a.x FROM a, b" gives b 1 and a 2.
void TPgCompiler::NumberTables() {
    // Clears the cache so the block is found in the tree just compiled.
    FCurSelect = nullptr;
    TSelect* s = CurSelect();
    if (!s || s->ColumnCount() == 0) return;
    if (s->FSelect.front()->Expr == "*") {
        for (auto& f : s->FFrom)
            NumberTable(f.get());
        return;
    }
    for (auto& col : s->FSelect) {
        // Expression columns are skipped. A bare column name with no alias resolves to the first
        // FROM item while column lists are unknown.
        if (!IsSingleIdent(col->Expr)) continue;
        std::string attr = col->Expr, alias;
        AliasAttrFromIdent(attr, alias);
        NumberTable(TableFromAliasAttr(alias, attr));
    }
}

// True when another leaf table of the block may also hold SrcAttr, so the name would need its
// table prefix. While GetColumns gives no lists, any block with a second table yields true.
bool TPgCompiler::NeedsPrefix(const TGTable* SrcTable, const std::string& SrcAttr) {
    TSelect* s = CurSelect();
    if (!s) return false;
    // Every table of the block other than SrcTable, joins looked into.
    std::vector<TGTable*> stack;
    // The items are pushed in reverse, so they are visited in FROM order, with a join's Dst side
    // before its Src side.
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
    // Any set operator, derived table or unresolved join has already set FNotInsertable.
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

// std::isalpha depends on the C locale. Bytes from 0x80 up count as name characters regardless.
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

// std::isspace also skips form feed and vertical tab, unlike the analyzer's separators.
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

// Copies sql into Text, turning ":<name" and ":>name" into ":name". An "INTO :>a, :>b" list is cut
// out, and its names go to OutNames. Example: "SELECT c INTO :>v FROM t WHERE k=:<k" gives "SELECT
// c  FROM t WHERE k=:k" and OutNames {"v"}.
TDirectedSql ParseDirectedSql(const std::string& sql) {
    TDirectedSql r;
    const std::size_t n = sql.size();
    std::size_t i = 0;
    while (i < n) {
        // Quoted texts and comments are copied whole, so marks inside them stay as written.
        if (std::size_t k = SkipQuotedOrComment(sql, i)) {
            r.Text.append(sql, i, k);
            i += k;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(sql[i]);
        // Names are copied whole. A word like "XINTO" never matches INTO, and no mark is looked
        // for inside a name.
        const bool wordStart = i == 0 || !NameChar(static_cast<unsigned char>(sql[i - 1]));
        if (wordStart && NameStart(c)) {
            std::size_t e = NameEnd(sql, i);
            std::size_t j = SkipBlankChars(sql, e);
            // INTO counts only when an output mark follows it. "INSERT INTO t" is copied
            // unchanged.
            if (e - i == 4 && strncasecmp(sql.c_str() + i, "INTO", 4) == 0 &&
                OutMarkEnd(sql, j) != std::string::npos) {
                // INTO :>a, :>b ... : the list leaves the statement.
                for (;;) {
                    std::size_t m = OutMarkEnd(sql, j);
                    r.OutNames.push_back(sql.substr(j + 2, m - j - 2));
                    std::size_t k = SkipBlankChars(sql, m);
                    // A comma continues the list only when another output mark follows it.
                    // Otherwise the comma stays in the text.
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
        // A cast such as "x::text" is copied as it is, so its second colon never starts a mark.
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

// Output names come first in FParams, then the ":name" parameters of the remaining text. Each name
// is kept once under SameText, and each starts as Null.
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

// The reference points into FParams, so it stays valid only until the next SetSQL clears the
// vector. An unknown name raises EDatabaseError.
Variant& TOVSQLCommand::ParamByName(const std::string& Name) {
    for (auto& p : FParams)
        if (SameText(p.Name, Name)) return p.Value;
    throw EDatabaseError("Parameter '" + Name + "' not found");
}

void TOVSQLCommand::Execute() {
    // Parameters are bound in the order ParseSqlParams gives their names, each through
    // PgTextOfVariant.
    TParsedSql parsed = ParseSqlParams(FParsed.Text);
    std::vector<std::optional<std::string>> values;
    for (const auto& name : parsed.Names)
        values.push_back(PgTextOfVariant(ParamByName(name)));
    PgResultPtr r = FConnection.Execute(parsed.Text, values);
    // Without a result row the outputs keep their previous values. NaturalJoinLookup relies on
    // this by presetting ColName.
    if (PQresultStatus(r.get()) != PGRES_TUPLES_OK || PQntuples(r.get()) == 0) return;
    // The i-th output name takes result column i of the first row. A missing column or an SQL NULL
    // gives Null, and other values are converted by the column's type.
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
    // Preset to "", so a lookup that finds no common column gives an empty name.
    cmd.ParamByName("ColName") = "";
    cmd.ParamByName("Appl") = FConnection->GetApplicationName();
    cmd.ParamByName("DstTable") = Dst.Name;
    cmd.ParamByName("SrcTable") = Src.Name;
    cmd.Execute();
    const Variant& v = cmd.ParamByName("ColName");
    // Only the first row is read. With several common columns the query, which has no ORDER BY,
    // does not fix which one is returned.
    return v.IsNull() ? std::string() : v.AsString();
}

} // namespace ostrolen
